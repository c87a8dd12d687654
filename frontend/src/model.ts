// What the page knows about products, operations and settings, and the rules
// by which it presents them. Everything here is pure so that it can be
// checked without a window.

import type { TextKey, Translator } from "./texts";

/** The user's settings, as `get_settings` answers them and `save_settings` takes them. */
export interface DockSettings {
  schema: number;
  language: string;
  installVst3: boolean;
  installAudioUnit: boolean;
  customVst3Enabled: boolean;
  customVst3Directory: string;
  contentDirectory: string;
  checkDockUpdatesAutomatically: boolean;
  downloadDockUpdatesAutomatically: boolean;
}

/** States sent by the core, plus the two the page sets while an operation runs. */
export type ProductState = "installed" | "partial" | "available" | "update" | "updating" | "queued";

/** One product of `get_products`' reply. */
export interface ProductView {
  id: string;
  name: string;
  category: string;
  functionalType: string;
  description: string;
  version: string;
  availableVersion: string | null;
  formats: string[];
  requiredFormats: string[];
  installedFormats: string[];
  artwork: string;
  accent: string;
  nameStyle: string;
  state: ProductState;
  releaseChannel: string;
  price: string | null;
  productPageUrl?: string;
  purchaseUrl?: string;
  releaseNotesUrl: string;
}

/** The payload of "dock-operation". */
export interface OperationEvent {
  productId: string;
  phase: string;
  progress: number | null;
  message: string;
}

/** The payload of "dock-deep-link-result". */
export interface DeepLinkResult {
  ok: boolean;
  message: string;
}

export type Operations = Readonly<Record<string, OperationEvent>>;

export interface Toast {
  kind: "ok" | "error";
  message: string;
}

export function isMacUserAgent(userAgent: string): boolean {
  return userAgent.includes("Mac");
}

/** The settings shown until `get_settings` answers. */
export function defaultSettings(userAgent: string): DockSettings {
  const mac = isMacUserAgent(userAgent);
  return {
    schema: 3,
    language: "en",
    installVst3: true,
    installAudioUnit: mac,
    customVst3Enabled: false,
    customVst3Directory: "",
    contentDirectory: "",
    checkDockUpdatesAutomatically: true,
    downloadDockUpdatesAutomatically: mac,
  };
}

/** The text of a failed command or of a failed operation's message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const THROTTLED = /http 429|too many requests/i;
const CODED = /^([a-z][a-z0-9_]+):\s*([\s\S]+)$/;

/**
 * Service errors arrive as "code: sentence"; the user sees the sentence, and
 * throttling in their own language. The core's own sentences pass unchanged.
 */
export function friendlyError(t: Translator, error: unknown): string {
  const text = errorText(error);
  if (THROTTLED.test(text)) return t("requestThrottled");
  const coded = CODED.exec(text);
  if (coded) return coded[1] === "rate_limited" ? t("requestThrottled") : coded[2];
  return text;
}

/** States in which a product cannot be installed from the page. */
export const BUSY_OR_DONE: ReadonlySet<string> = new Set(["installed", "updating", "queued"]);

export const STATE_PRESENTATION: Readonly<Record<ProductState, { label: TextKey; detail: TextKey; action: TextKey }>> = {
  installed: { label: "installed", detail: "selectedFormatsDetected", action: "installed" },
  partial: { label: "incomplete", detail: "formatsMissing", action: "repair" },
  available: { label: "notInstalled", detail: "readyForDevice", action: "install" },
  update: { label: "updateAvailable", detail: "newerVersionReady", action: "update" },
  updating: { label: "updating", detail: "installingVerifiedFiles", action: "updating" },
  queued: { label: "queued", detail: "waitingForOperation", action: "queued" },
};

export function statePresentation(t: Translator, state: string) {
  const keys = STATE_PRESENTATION[(Object.hasOwn(STATE_PRESENTATION, state) ? state : "available") as ProductState];
  return { label: t(keys.label), detail: t(keys.detail), action: t(keys.action) };
}

export const CATEGORIES = ["all", "standalone", "instrument", "effect", "sound-library"] as const;
export type Category = (typeof CATEGORIES)[number];

export const CATEGORY_TAB_KEYS: Readonly<Record<Category, TextKey>> = {
  all: "all",
  standalone: "standalones",
  instrument: "instruments",
  effect: "effects",
  "sound-library": "soundLibraries",
};

export const CATEGORY_LABEL_KEYS: Readonly<Record<string, TextKey>> = {
  standalone: "standalone",
  instrument: "instrument",
  effect: "effect",
  "sound-library": "soundLibrary",
};

export function matchesCategory(product: ProductView, category: string): boolean {
  return category === "all" || product.category === category;
}

const PHASE_KEYS: Readonly<Record<string, TextKey>> = {
  queued: "queued",
  authorising: "authorising",
  downloading: "downloading",
  verifying: "verifying",
  installing: "updating",
  uninstalling: "uninstalling",
};

/** The status line of a row and of the details sheet's main button. */
export function describeProductStatus(t: Translator, product: ProductView, operation?: OperationEvent): string {
  if (operation && operation.phase !== "completed" && operation.phase !== "failed") {
    return Object.hasOwn(PHASE_KEYS, operation.phase) ? t(PHASE_KEYS[operation.phase]) : operation.message;
  }
  if (product.state === "update" && product.availableVersion) {
    return t("version", { version: product.availableVersion });
  }
  if (product.state === "installed") {
    return t("formatsDetected", { formats: product.installedFormats.join(" + ") });
  }
  if (product.state === "partial") {
    const missing = product.requiredFormats.filter((format) => !product.installedFormats.includes(format));
    return missing.length > 0 ? t("missingFormats", { formats: missing.join(" + ") }) : t("formatsMissing");
  }
  return statePresentation(t, product.state).detail;
}

/** The sentence under the Your Products heading; updates outrank repairs. */
export function summariseProducts(t: Translator, count: number, updates: number, repairs: number): string {
  const base = count === 1 ? t("oneProduct") : t("productCount", { count });
  if (updates > 0) return base + (updates === 1 ? t("oneUpdateAvailable") : t("updatesAvailable", { count: updates }));
  if (repairs > 0) return base + (repairs === 1 ? t("oneRepairNeeded") : t("repairsNeeded", { count: repairs }));
  return base + t("everythingCurrent");
}

/** The state the page gives a product on an operation event, if any. */
export function stateForPhase(phase: string): ProductState | undefined {
  if (phase === "queued") return "queued";
  if (["authorising", "downloading", "verifying", "installing", "uninstalling"].includes(phase)) return "updating";
  return undefined;
}
