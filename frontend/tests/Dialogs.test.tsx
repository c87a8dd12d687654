import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DockApp } from "../src/DockApp";
import { FakeCore, advance, dockSettings, product } from "./fakeCore";

let core: FakeCore;

const stored = dockSettings({
  installAudioUnit: true,
  customVst3Enabled: true,
  customVst3Directory: "D:\\Plugins\\VST3",
  contentDirectory: "D:\\Content",
  downloadDockUpdatesAutomatically: true,
});

async function openSettings(): Promise<HTMLElement> {
  render(<DockApp />);
  await advance();
  fireEvent.click(screen.getByRole("button", { name: "Settings" }));
  return screen.getByRole("dialog", { name: "Settings" });
}

const checkbox = (dialog: HTMLElement, title: string) =>
  within(dialog).getByText(title).closest("label")!.querySelector("input") as HTMLInputElement;
const toast = () => document.querySelector(".dock-toast");

beforeEach(() => {
  core = new FakeCore();
  core.handlers.get_products = () => [
    product({ id: "zelvo.hespel", name: "Hespel", state: "installed", installedFormats: ["VST3"] }),
  ];
  core.handlers.get_settings = () => ({ ...stored });
  core.install();
});

describe("settings dialog", () => {
  it("shows three toggles on Windows and saves every key, the Mac-only ones as the core gave them", async () => {
    const dialog = await openSettings();
    expect(dialog.querySelectorAll(".toggle-row")).toHaveLength(3);
    expect(within(dialog).queryByText("Audio Unit")).toBeNull();
    expect(within(dialog).queryByText("Download automatically")).toBeNull();
    expect((within(dialog).getByRole("textbox", { name: "VST3 directory" }) as HTMLInputElement).value).toBe(stored.customVst3Directory);

    fireEvent.click(checkbox(dialog, "Check automatically"));
    // Switched off, the custom folder's field goes but its text is kept and saved.
    fireEvent.click(checkbox(dialog, "Custom VST3 path"));
    expect(within(dialog).queryByRole("textbox", { name: "VST3 directory" })).toBeNull();
    fireEvent.change(within(dialog).getByRole("textbox", { name: "Default content installation path" }), {
      target: { value: "E:\\Sounds" },
    });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save Settings" }));
    await advance();

    expect(core.callsOf("save_settings")).toEqual([
      {
        settings: {
          ...stored,
          checkDockUpdatesAutomatically: true,
          customVst3Enabled: false,
          contentDirectory: "E:\\Sounds",
        },
      },
    ]);
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    expect(toast()?.textContent).toBe("Settings saved.");
  });

  it("keeps the dialog open with the core's refusal in its error line", async () => {
    core.handlers.save_settings = () => Promise.reject("The custom VST3 folder must not be blank.");
    const dialog = await openSettings();
    fireEvent.change(within(dialog).getByRole("textbox", { name: "VST3 directory" }), { target: { value: " " } });
    fireEvent.submit(dialog.querySelector("form")!);
    await advance();
    expect(within(dialog).getByText("The custom VST3 folder must not be blank.").className).toBe("form-error");
    expect((within(dialog).getByRole("textbox", { name: "VST3 directory" }) as HTMLInputElement).value).toBe(" ");
    expect(toast()).toBeNull();
  });

  it.each<[string, unknown, string]>([
    ["a chosen folder", "C:\\Chosen", "C:\\Chosen"],
    ["a cancelled dialog", null, stored.contentDirectory],
    ["an empty answer", "", stored.contentDirectory],
  ])("fills a folder field from %s", async (_, answer, expected) => {
    core.handlers.choose_directory = () => answer;
    const dialog = await openSettings();
    fireEvent.click(within(dialog).getByRole("button", { name: "Choose Default content installation path" }));
    await advance();
    expect((within(dialog).getByRole("textbox", { name: "Default content installation path" }) as HTMLInputElement).value).toBe(expected);
  });

  it("runs the quick actions at once, with failures in the toast", async () => {
    core.handlers.check_for_updates = () => Promise.reject("The Zelvo Dock update service is not available in this build.");
    const dialog = await openSettings();
    fireEvent.click(within(dialog).getByRole("button", { name: "Support" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "Check for Dock updates" }));
    await advance();
    expect(core.callsOf("open_external")).toEqual([{ url: "https://zelvoaudio.com/help/" }]);
    expect(toast()?.textContent).toBe("The Zelvo Dock update service is not available in this build.");
    expect(dialog.querySelector(".form-error")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBe(dialog);
  });

  it("on a Mac shows the Mac-only toggles, the download one disabled while checking is off", async () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    const dialog = await openSettings();
    expect(dialog.querySelectorAll(".toggle-row")).toHaveLength(5);
    const download = checkbox(dialog, "Download automatically");
    expect([download.disabled, download.checked]).toEqual([true, true]);
    fireEvent.click(checkbox(dialog, "Check automatically"));
    expect(download.disabled).toBe(false);
  });

  it("drops the edits when cancelled", async () => {
    const dialog = await openSettings();
    fireEvent.click(checkbox(dialog, "Check automatically"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(checkbox(screen.getByRole("dialog", { name: "Settings" }), "Check automatically").checked).toBe(false);
    expect(core.callsOf("save_settings")).toHaveLength(0);
  });
});

describe("uninstall dialogs", () => {
  async function openProductUninstall(): Promise<HTMLElement> {
    render(<DockApp />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Hespel options" }));
    fireEvent.click(screen.getByRole("button", { name: "Uninstall" }));
    return screen.getByRole("alertdialog", { name: "Uninstall Hespel" });
  }

  it("removes a product with its creative data on request and shows a translated toast", async () => {
    const dialog = await openProductUninstall();
    expect(within(dialog).getByText("UNINSTALL")).toBeTruthy();
    expect(within(dialog).getByRole("heading", { name: "Remove Hespel?" })).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("checkbox"));
    const before = core.callsOf("get_products").length;
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall" }));
    expect(within(dialog).getByRole("button", { name: "Removing…" })).toBeTruthy();
    await advance();
    expect(core.callsOf("uninstall_product")).toEqual([{ productId: "zelvo.hespel", removeEverything: true }]);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(toast()?.textContent).toBe("Hespel uninstalled.");
    expect(core.callsOf("get_products").length).toBe(before + 1);
  });

  it("shows a failed uninstall in its error line and lets it be tried again", async () => {
    core.handlers.uninstall_product = () => Promise.reject("rate_limited: Please wait.");
    const dialog = await openProductUninstall();
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall" }));
    await advance();
    expect(within(dialog).getByText("Please wait a few seconds before trying again.").className).toBe("form-error");
    expect((within(dialog).getByRole("button", { name: "Uninstall" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each<[string, (() => Promise<unknown>) | undefined, string, boolean]>([
    ["success keeps telling that the Dock is being removed", undefined, "Removing Dock…", true],
    ["failure shows the error and allows a retry", () => Promise.reject("Zelvo Dock's uninstaller was not found."), "Uninstall Zelvo Dock", false],
  ])("uninstalling the Dock: %s", async (_, handler, label, disabled) => {
    if (handler) core.handlers.uninstall_dock = handler;
    const settings = await openSettings();
    fireEvent.click(within(settings).getByRole("button", { name: "Uninstall Zelvo Dock" }));
    expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    const dialog = screen.getByRole("alertdialog", { name: "Uninstall Zelvo Dock?" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall Zelvo Dock" }));
    await advance();
    expect(core.callsOf("uninstall_dock")).toHaveLength(1);
    expect((within(dialog).getByRole("button", { name: label }) as HTMLButtonElement).disabled).toBe(disabled);
    expect(dialog.querySelector(".form-error") !== null).toBe(!disabled);
  });
});
