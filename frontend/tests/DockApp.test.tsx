import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DockApp } from "../src/DockApp";
import type { ProductView } from "../src/model";
import { FakeCore, advance, dockSettings, product } from "./fakeCore";

let core: FakeCore;
let catalogue: ProductView[];

const settings = (language = "en") => dockSettings({ language });

async function start(): Promise<void> {
  render(<DockApp />);
  await advance();
}

const row = (name: string) => screen.getByRole("heading", { name }).closest("article") as HTMLElement;
const toast = () => document.querySelector(".dock-toast");
const operation = (productId: string, phase: string, progress = 0, message = "") => ({ productId, phase, progress, message });

beforeEach(() => {
  catalogue = [
    product({ id: "zelvo.hespel", name: "Hespel", state: "update", version: "1.0", availableVersion: "1.2", installedFormats: ["VST3"] }),
    product({ id: "zelvo.oblena", name: "Oblena", state: "available", category: "instrument" }),
    product({ id: "zelvo.ulmari", name: "Ulmari", state: "partial", installedFormats: [] }),
  ];
  core = new FakeCore();
  core.handlers.get_products = () => catalogue.map((entry) => ({ ...entry }));
  core.handlers.get_settings = () => settings();
  core.install();
});

describe("start-up", () => {
  it("fetches products and settings, listens, and says it is ready once the deep-link listener is in place", async () => {
    core.heldEvents.add("dock-deep-link-result");
    await start();
    expect(core.calls.map((call) => call.command)).toEqual(["get_products", "get_settings"]);
    expect(core.callsOf("mark_frontend_ready")).toHaveLength(0);

    await core.releaseRegistrations();
    await advance();
    expect(core.callsOf("mark_frontend_ready")).toHaveLength(1);
    expect(screen.getByText("3 products on this device. 1 update available.")).toBeTruthy();
  });

  it("says it is ready only from the run whose listener is still in place", async () => {
    core.heldEvents.add("dock-deep-link-result");
    core.handlers.get_settings = () => settings("de");
    await start();
    // The stored language rebuilt the translator, which undid the first run.
    expect(core.callsOf("get_settings")).toHaveLength(2);
    await core.releaseRegistrations();
    await advance();
    expect(core.callsOf("mark_frontend_ready")).toHaveLength(1);
    expect(core.listening("dock-deep-link-result")).toBe(1);
  });

  it("shows the loading indicator until the first list, and the empty state after a failed one", async () => {
    core.handlers.get_products = () => Promise.reject("The local application data directory is unavailable.");
    render(<DockApp />);
    expect(screen.getByText("Loading your Zelvo catalogue…")).toBeTruthy();
    await advance();
    expect(screen.queryByText("Loading your Zelvo catalogue…")).toBeNull();
    expect(screen.getByRole("button", { name: "Explore Zelvo" })).toBeTruthy();
    expect(toast()?.className).toBe("dock-toast error");
    expect(toast()?.textContent).toBe("The local application data directory is unavailable.");
  });

  it("merges refreshes that start together into one request", async () => {
    await start();
    let answer: (list: ProductView[]) => void = () => {};
    core.handlers.get_products = () => new Promise((resolve) => (answer = resolve));
    const before = core.callsOf("get_products").length;
    window.dispatchEvent(new Event("focus"));
    await advance(15_000);
    expect(core.callsOf("get_products").length - before).toBe(1);
    await act(async () => answer([catalogue[0]]));
    expect(screen.getByText("1 product on this device. 1 update available.")).toBeTruthy();
  });
});

describe("operation events", () => {
  it("follows an install from queued to completed and refreshes 180 ms after the final event", async () => {
    await start();
    await core.emit("dock-operation", operation("zelvo.oblena", "queued", 0, "Waiting in install queue"));
    const action = within(row("Oblena")).getByRole("button", { name: "Queued" }) as HTMLButtonElement;
    expect(action.disabled).toBe(true);
    expect(within(row("Oblena")).getAllByText("Queued")).toHaveLength(3);

    await core.emit("dock-operation", operation("zelvo.oblena", "downloading", 0.3, "Downloading verified installer"));
    expect(within(row("Oblena")).getByText("Downloading signed installer")).toBeTruthy();
    expect(within(row("Oblena")).getByRole("button", { name: "Updating" })).toBeTruthy();
    expect((row("Oblena").querySelector(".row-progress") as HTMLElement).style.transform).toBe("scaleX(0.3)");

    const before = core.callsOf("get_products").length;
    await core.emit("dock-operation", operation("zelvo.oblena", "completed", 1, "Oblena installed"));
    expect(toast()?.className).toBe("dock-toast ok");
    expect(toast()?.textContent).toBe("Oblena installed");
    expect((row("Oblena").querySelector(".row-progress") as HTMLElement).style.transform).toBe("scaleX(1)");
    await advance(179);
    expect(core.callsOf("get_products").length).toBe(before);
    await advance(1);
    expect(core.callsOf("get_products").length).toBe(before + 1);

    // A newer operation in between does not keep the entry alive.
    await core.emit("dock-operation", operation("zelvo.oblena", "queued", 0, "Waiting in install queue"));
    await advance(1_020);
    expect(within(row("Oblena")).getByText("Waiting for the current operation")).toBeTruthy();
    expect(row("Oblena").querySelector(".row-progress")).toBeNull();
  });

  it("shows a failure through friendlyError and keeps the entry until the next event", async () => {
    await start();
    await core.emit("dock-operation", operation("zelvo.hespel", "failed", 0, "rate_limited: slow down"));
    expect(toast()?.className).toBe("dock-toast error");
    expect(toast()?.textContent).toBe("Please wait a few seconds before trying again.");
    await advance(5_000);
    expect(row("Hespel").querySelector(".row-progress")).toBeNull();
    fireEvent.click(within(row("Hespel")).getByRole("button", { name: "Open Hespel details" }));
    const sheet = screen.getByRole("dialog", { name: "Open Hespel details" });
    // The sheet's main button tells the status, not the action, while the entry lives.
    expect(within(sheet).getByText("Version 1.2")).toBeTruthy();
  });

  it("shows an unknown phase's message and leaves the state alone", async () => {
    await start();
    await core.emit("dock-operation", operation("zelvo.hespel", "warming-up", 0.1, "Warming up"));
    expect(within(row("Hespel")).getByText("Warming up")).toBeTruthy();
    expect(within(row("Hespel")).getByRole("button", { name: "Update" })).toBeTruthy();
  });

  it("labels an uninstall as uninstalling with a disabled Updating action", async () => {
    catalogue[0] = { ...catalogue[0], state: "installed" };
    await start();
    await core.emit("dock-operation", operation("zelvo.hespel", "uninstalling", 0.35, "Removing plug-in formats"));
    expect(within(row("Hespel")).getAllByText("Uninstalling")).toHaveLength(2);
    expect((within(row("Hespel")).getByRole("button", { name: "Updating" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("toasts", () => {
  it("shows the newest for its own full 5,200 ms and can be dismissed", async () => {
    await start();
    await core.emit("dock-deep-link-result", { ok: false, message: "The Zelvo Dock link action is not supported." });
    await advance(3_000);
    await core.emit("dock-deep-link-result", { ok: false, message: "The Zelvo Dock link is invalid." });
    await advance(5_199);
    expect(toast()?.textContent).toBe("The Zelvo Dock link is invalid.");
    await advance(1);
    expect(toast()).toBeNull();

    await core.emit("dock-deep-link-result", { ok: true, message: "Done." });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(toast()).toBeNull();
  });

  it.each([
    [true, "Opened.", "dock-toast ok", 1],
    [false, "The Zelvo Dock link action is not supported.", "dock-toast error", 0],
  ])("a deep-link result ok=%s shows its message and refreshes only on success", async (ok, message, kind, refreshes) => {
    await start();
    const before = core.callsOf("get_products").length;
    await core.emit("dock-deep-link-result", { ok, message });
    await advance();
    expect([toast()?.className, toast()?.textContent]).toEqual([kind, message]);
    expect(core.callsOf("get_products").length - before).toBe(refreshes);
  });
});

describe("installs", () => {
  it("updates and repairs every product from Update All whatever the tab, then refreshes once all settled", async () => {
    const answers: Array<() => void> = [];
    core.handlers.install_product = () => new Promise<void>((resolve, reject) => answers.push(answers.length ? () => reject("failed") : resolve));
    await start();
    fireEvent.click(screen.getByRole("tab", { name: "Instruments" }));
    fireEvent.click(screen.getByRole("button", { name: "Update All" }));
    await advance();
    expect(core.callsOf("install_product")).toEqual([{ productId: "zelvo.hespel" }, { productId: "zelvo.ulmari" }]);
    const before = core.callsOf("get_products").length;
    await act(async () => answers[0]());
    expect(core.callsOf("get_products").length).toBe(before);
    await act(async () => answers[1]());
    await advance();
    expect(core.callsOf("get_products").length).toBe(before + 1);
    expect(toast()).toBeNull();
  });

  it("offers Update All only while an update exists", async () => {
    catalogue = catalogue.filter((entry) => entry.state !== "update");
    await start();
    expect(screen.queryByRole("button", { name: "Update All" })).toBeNull();
  });

  it("installs nothing from a details sheet whose product has left the list", async () => {
    await start();
    fireEvent.click(within(row("Oblena")).getByRole("button", { name: "Open Oblena details" }));
    catalogue = catalogue.filter((entry) => entry.id !== "zelvo.oblena");
    window.dispatchEvent(new Event("focus"));
    await advance();
    expect(document.querySelectorAll("article.product-row")).toHaveLength(2);
    const sheet = screen.getByRole("dialog", { name: "Open Oblena details" });
    fireEvent.click(within(sheet).getByRole("button", { name: "Install" }));
    await advance();
    expect(core.callsOf("install_product")).toEqual([]);
    expect(screen.getByRole("dialog", { name: "Open Oblena details" })).toBe(sheet);
  });

  it("shows a refused install and refreshes", async () => {
    core.handlers.install_product = () => Promise.reject("service_error: The Zelvo service could not complete this request. Please try again.");
    await start();
    const before = core.callsOf("get_products").length;
    fireEvent.click(within(row("Oblena")).getByRole("button", { name: "Install" }));
    await advance();
    expect(toast()?.textContent).toBe("The Zelvo service could not complete this request. Please try again.");
    expect(core.callsOf("get_products").length).toBe(before + 1);
  });
});

describe("views and menus", () => {
  it("switches views keeping the category, and lists only stable products in Explore", async () => {
    catalogue.push(product({ id: "zelvo.tavrin", name: "Tavrin", releaseChannel: "beta", price: null }));
    catalogue[1] = { ...catalogue[1], price: null };
    await start();
    expect(within(row("Tavrin")).getByText("Beta")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Explore" }));
    expect(screen.getByText("3 available products")).toBeTruthy();
    const cards = [...document.querySelectorAll(".explore-card")];
    expect(cards.map((card) => card.querySelector(".explore-artwork > span")?.textContent)).toEqual([
      "Already docked",
      "Already docked",
      "Already docked",
    ]);
    expect(screen.queryByRole("heading", { name: "Tavrin" })).toBeNull();
    expect(screen.getByText("Private beta")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Instruments" }));
    expect(screen.getByText("1 available product")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Your Products" }));
    expect(screen.getByRole("tab", { name: "Instruments" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("tab", { name: "Standalones" }));
    expect(screen.getByRole("button", { name: "Explore Zelvo" })).toBeTruthy();
  });

  it("opens one options menu at a time and closes it on a press elsewhere", async () => {
    await start();
    fireEvent.click(screen.getByRole("button", { name: "Oblena options" }));
    expect(within(row("Oblena")).queryByRole("button", { name: "Uninstall" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Hespel options" }));
    expect(within(row("Oblena")).queryByText("Release notes")).toBeNull();
    fireEvent.click(within(row("Hespel")).getByRole("button", { name: "Release notes" }));
    expect(core.callsOf("open_external")).toEqual([{ url: "https://zelvoaudio.com/notes/zelvo.hespel" }]);
    expect(within(row("Hespel")).getByRole("button", { name: "Uninstall" })).toBeTruthy();
    fireEvent.click(screen.getByRole("heading", { name: "Your Products" }));
    expect(within(row("Hespel")).queryByText("Release notes")).toBeNull();
  });

  it("starts dragging the window from the strip with the primary button", async () => {
    await start();
    const strip = document.querySelector(".window-chrome") as HTMLElement;
    fireEvent.mouseDown(strip, { button: 2 });
    fireEvent.mouseDown(strip, { button: 0 });
    expect(core.startDragging).toHaveBeenCalledTimes(1);
  });
});

describe("language", () => {
  it("switches at once, saves, and runs the start-up again", async () => {
    await start();
    const before = { products: core.callsOf("get_products").length, ready: core.callsOf("mark_frontend_ready").length };
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    const menu = screen.getByRole("menu");
    expect(within(menu).getAllByRole("menuitem").map((item) => item.textContent)).toEqual(["Deutsch", "English", "Español", "Français", "Português"]);
    expect(within(menu).getByRole("menuitem", { name: "English" }).querySelector("svg")).not.toBeNull();
    core.handlers.get_settings = () => settings("de");
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Deutsch" }));
    await advance();
    expect(screen.getByRole("button", { name: "DE" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Deine Produkte" })).toBeTruthy();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(core.callsOf("save_settings")).toEqual([{ settings: settings("de") }]);
    expect(core.callsOf("get_products").length).toBeGreaterThan(before.products);
    expect(core.callsOf("mark_frontend_ready").length).toBe(before.ready + 1);
    expect(core.listening("dock-operation")).toBe(1);
    expect(core.listening("dock-deep-link-result")).toBe(1);
  });

  it("shows a failed save in the toast", async () => {
    core.handlers.save_settings = () => Promise.reject("rate_limited: wait");
    await start();
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Français" }));
    await advance();
    expect(toast()?.textContent).toBe("Patientez quelques secondes avant de réessayer.");
  });
});
