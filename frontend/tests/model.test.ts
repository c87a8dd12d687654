import { describe, expect, it } from "vitest";
import {
  defaultSettings,
  describeProductStatus,
  friendlyError,
  matchesCategory,
  statePresentation,
  summariseProducts,
  type OperationEvent,
  type ProductView,
} from "../src/model";
import { makeTranslator } from "../src/texts";
import { dockSettings, product } from "./fakeCore";

const en = makeTranslator("en");
const de = makeTranslator("de");

describe("friendlyError", () => {
  it.each<[string, unknown, string]>([
    ["en", "rate_limited: Please wait a few seconds before trying again.", "Please wait a few seconds before trying again."],
    ["de", "rate_limited: anything", "Warte einige Sekunden, bevor du es erneut versuchst."],
    ["de", "The request failed: HTTP 429", "Warte einige Sekunden, bevor du es erneut versuchst."],
    ["de", "upstream said TOO MANY requests", "Warte einige Sekunden, bevor du es erneut versuchst."],
    ["de", "service_error: The Zelvo service could not complete this request. Please try again.", "The Zelvo service could not complete this request. Please try again."],
    ["en", "not_found:   spaced\nover lines", "spaced\nover lines"],
    ["en", "code:x", "x"],
    ["en", "x: single-letter codes are not codes", "x: single-letter codes are not codes"],
    ["en", "Bad_code: capital first", "Bad_code: capital first"],
    ["en", "empty_rest:", "empty_rest:"],
    ["en", "The Zelvo service could not be reached: timeout", "The Zelvo service could not be reached: timeout"],
    ["en", new Error("thrown"), "thrown"],
  ])("%s %j shows %j", (language, error, expected) => {
    expect(friendlyError(language === "de" ? de : en, error)).toBe(expected);
  });
});

describe("describeProductStatus", () => {
  const event = (phase: string, message = "core text"): OperationEvent => ({ productId: "p", phase, progress: 0.5, message });

  it.each<[string, Partial<ProductView>, OperationEvent | undefined, string]>([
    ["queued phase", {}, event("queued"), "Queued"],
    ["authorising phase", {}, event("authorising"), "Authorising installation"],
    ["downloading phase", {}, event("downloading"), "Downloading signed installer"],
    ["verifying phase", {}, event("verifying"), "Verifying installer"],
    ["installing phase", {}, event("installing"), "Updating"],
    ["uninstalling phase", {}, event("uninstalling"), "Uninstalling"],
    ["unknown phase", {}, event("warming-up", "Warming up"), "Warming up"],
    ["update with a version", { state: "update", availableVersion: "2.1" }, undefined, "Version 2.1"],
    ["update without a version", { state: "update", availableVersion: null }, undefined, "A newer version is ready"],
    ["installed", { state: "installed", installedFormats: ["VST3", "AU"] }, undefined, "VST3 + AU detected"],
    ["partial with a gap", { state: "partial", requiredFormats: ["VST3", "AU"], installedFormats: ["AU"] }, undefined, "Missing VST3"],
    ["partial without a gap", { state: "partial", installedFormats: ["VST3"] }, undefined, "One or more formats are missing"],
    ["available", { state: "available" }, undefined, "Ready for this device"],
    ["queued state", { state: "queued" }, undefined, "Waiting for the current operation"],
    ["after completed", { state: "installed", installedFormats: ["VST3"] }, event("completed"), "VST3 detected"],
    ["after failed", { state: "available" }, event("failed"), "Ready for this device"],
  ])("%s", (_, overrides, operation, expected) => {
    expect(describeProductStatus(en, product({ id: "p", ...overrides }), operation)).toBe(expected);
  });
});

describe("summariseProducts", () => {
  it.each([
    [0, 0, 0, "0 products on this device. Everything is current."],
    [1, 0, 0, "1 product on this device. Everything is current."],
    [2, 1, 0, "2 products on this device. 1 update available."],
    [5, 3, 2, "5 products on this device. 3 updates available."],
    [5, 0, 1, "5 products on this device. 1 installation needs repair."],
    [5, 0, 2, "5 products on this device. 2 installations need repair."],
  ])("%i products, %i updates, %i repairs", (count, updates, repairs, expected) => {
    expect(summariseProducts(en, count, updates, repairs)).toBe(expected);
  });

  it("joins the translated halves with their own blank", () => {
    expect(summariseProducts(de, 3, 2, 0)).toBe("3 Produkte auf diesem Gerät. 2 Updates verfügbar.");
  });
});

describe("presentation rules", () => {
  it.each([
    ["installed", "Installed", "Selected formats detected", "Installed"],
    ["partial", "Incomplete", "One or more formats are missing", "Repair"],
    ["available", "Not installed", "Ready for this device", "Install"],
    ["update", "Update available", "A newer version is ready", "Update"],
    ["updating", "Updating", "Installing verified files", "Updating"],
    ["queued", "Queued", "Waiting for the current operation", "Queued"],
  ])("state %s", (state, label, detail, action) => {
    expect(statePresentation(en, state)).toEqual({ label, detail, action });
  });

  it("matches categories", () => {
    const effect = product({ id: "p", category: "effect" });
    expect([matchesCategory(effect, "all"), matchesCategory(effect, "effect"), matchesCategory(effect, "instrument")])
      .toEqual([true, true, false]);
  });

  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120", false],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", true],
  ])("default settings for %s", (userAgent, mac) => {
    expect(defaultSettings(userAgent)).toEqual(
      dockSettings({ installAudioUnit: mac, checkDockUpdatesAutomatically: true, downloadDockUpdatesAutomatically: mac }),
    );
  });
});
