import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DockApp } from "../src/DockApp";
import type { DockSettings } from "../src/model";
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

  // The core keeps what it was last given, as the settings file does.
  function storeSettingsInCore(answer: () => unknown = () => null): { onDisk: () => DockSettings } {
    let onDisk: DockSettings = { ...stored, checkDockUpdatesAutomatically: true };
    core.handlers.get_settings = () => ({ ...onDisk });
    core.handlers.save_settings = (args) => {
      onDisk = { ...(args.settings as DockSettings) };
      return answer();
    };
    return { onDisk: () => onDisk };
  }

  it("adopts a saved form at once, then reads the stored settings again and refreshes the list", async () => {
    const file = storeSettingsInCore();
    const dialog = await openSettings();
    expect(checkbox(dialog, "Check automatically").checked).toBe(true);
    let answerRead: () => void = () => {};
    core.handlers.get_settings = () => new Promise((resolve) => (answerRead = () => resolve({ ...file.onDisk() })));
    const before = { products: core.callsOf("get_products").length, settings: core.callsOf("get_settings").length };

    fireEvent.click(checkbox(dialog, "Check automatically"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save Settings" }));
    await advance();
    expect(core.callsOf("get_products").length).toBe(before.products + 1);
    expect(core.callsOf("get_settings").length).toBe(before.settings + 1);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(checkbox(screen.getByRole("dialog", { name: "Settings" }), "Check automatically").checked).toBe(false);

    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(async () => answerRead());
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(checkbox(screen.getByRole("dialog", { name: "Settings" }), "Check automatically").checked).toBe(false);
  });

  it("after a save answered with an error once the file was written, later saves keep what was stored", async () => {
    const file = storeSettingsInCore(() => Promise.reject("The Zelvo Dock update service is not available in this build."));
    const dialog = await openSettings();
    fireEvent.click(checkbox(dialog, "Check automatically"));
    fireEvent.click(within(dialog).getByRole("button", { name: "Save Settings" }));
    await advance();
    expect(within(dialog).getByText("The Zelvo Dock update service is not available in this build.").className).toBe("form-error");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));

    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Deutsch" }));
    await advance();
    expect(core.callsOf("save_settings").at(-1)).toEqual({
      settings: { ...stored, language: "de", checkDockUpdatesAutomatically: false },
    });
    expect(file.onDisk().checkDockUpdatesAutomatically).toBe(false);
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

describe("keyboard in overlays", () => {
  const focused = () => document.activeElement as HTMLElement;
  // WebKitGTK names Tab "Unidentified" while Shift is held; only its code tells it.
  const tab = (shiftKey = false) =>
    fireEvent.keyDown(focused(), shiftKey ? { key: "Unidentified", code: "Tab", shiftKey } : { key: "Tab", code: "Tab" });
  const named = (element: HTMLElement) => element.getAttribute("aria-label") ?? element.textContent;

  // Opens an overlay the way a user does, from a focused control; answers
  // that control and the overlay.
  async function openFrom(opener: HTMLElement, overlay: () => HTMLElement): Promise<[HTMLElement, HTMLElement]> {
    opener.focus();
    fireEvent.click(opener);
    await advance();
    return [opener, overlay()];
  }

  // Each overlay, the control that takes focus when it opens, and the first
  // and last controls of its Tab cycle.
  const overlays: Array<[string, () => Promise<[HTMLElement, HTMLElement]>, string, string, string]> = [
    [
      "the settings dialog",
      async () => openFrom(screen.getByRole("button", { name: "Settings" }), () => screen.getByRole("dialog", { name: "Settings" })),
      "Close settings",
      "Close settings",
      "Save Settings",
    ],
    [
      "the uninstall dialog",
      async () => {
        fireEvent.click(screen.getByRole("button", { name: "Hespel options" }));
        return openFrom(screen.getByRole("button", { name: "Uninstall" }), () =>
          screen.getByRole("alertdialog", { name: "Uninstall Hespel" }),
        );
      },
      // A confirmation starts on Cancel, not on the creative-data checkbox
      // (which has no name of its own) that comes first in the cycle.
      "Cancel",
      "",
      "Uninstall",
    ],
    [
      "the uninstall-the-Dock dialog, which hands focus back to the settings button",
      async () => {
        const [settingsButton, settings] = await openFrom(screen.getByRole("button", { name: "Settings" }), () =>
          screen.getByRole("dialog", { name: "Settings" }),
        );
        const [, dialog] = await openFrom(within(settings).getByRole("button", { name: "Uninstall Zelvo Dock" }), () =>
          screen.getByRole("alertdialog", { name: "Uninstall Zelvo Dock?" }),
        );
        return [settingsButton, dialog];
      },
      "Cancel",
      "Cancel",
      "Uninstall Zelvo Dock",
    ],
    [
      "the details sheet",
      async () => openFrom(screen.getByRole("button", { name: "Open Hespel details" }), () =>
        screen.getByRole("dialog", { name: "Open Hespel details" }),
      ),
      "Close product details",
      "Close product details",
      // Its main button is disabled for an installed product.
      "Release notes",
    ],
  ];

  it.each(overlays)("%s takes focus, keeps Tab inside, closes on Escape and gives focus back", async (_, open, start, first, last) => {
    render(<DockApp />);
    await advance();
    const [opener, overlay] = await open();

    expect(overlay.contains(focused())).toBe(true);
    expect(named(focused())).toBe(start);
    within(overlay).getByRole("button", { name: last }).focus();
    tab();
    expect(named(focused())).toBe(first);
    const firstControl = focused();
    tab(true);
    expect(named(focused())).toBe(last);

    // Focus that got out (a press on the uncovered strip) is brought back.
    (document.activeElement as HTMLElement).blur();
    tab();
    expect(focused()).toBe(firstControl);

    fireEvent.keyDown(focused(), { key: "Escape" });
    await advance();
    expect(document.body.contains(overlay)).toBe(false);
    expect(focused()).toBe(opener);
  });

  it("gives focus to the row's options button when the menu entry that opened the dialog is gone", async () => {
    render(<DockApp />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Hespel options" }));
    const [, dialog] = await openFrom(screen.getByRole("button", { name: "Uninstall" }), () =>
      screen.getByRole("alertdialog", { name: "Uninstall Hespel" }),
    );
    // The press on Cancel also reaches the shell, which closes the menu.
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await advance();
    expect(screen.queryByRole("button", { name: "Uninstall" })).toBeNull();
    expect(focused()).toBe(screen.getByRole("button", { name: "Hespel options" }));
  });

  it("lets Escape act as Cancel while a removal runs: the dialog closes, the removal goes on", async () => {
    let answer: () => void = () => {};
    core.handlers.uninstall_product = () => new Promise<void>((resolve) => (answer = resolve));
    render(<DockApp />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Hespel options" }));
    fireEvent.click(screen.getByRole("button", { name: "Uninstall" }));
    const dialog = screen.getByRole("alertdialog", { name: "Uninstall Hespel" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Uninstall" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    await advance();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await act(async () => answer());
    expect(toast()?.textContent).toBe("Hespel uninstalled.");
  });
});
