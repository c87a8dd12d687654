// The page's one root component: it holds all of the interface state,
// talks to the core and hands the views and dialogs what they show.

import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { Settings, X } from "lucide-react";
import { invoke, listen, startDragging } from "./bridge";
import {
  BUSY_OR_DONE,
  defaultSettings,
  friendlyError,
  matchesCategory,
  stateForPhase,
  type Category,
  type DeepLinkResult,
  type DockSettings,
  type OperationEvent,
  type Operations,
  type ProductView,
  type Toast,
} from "./model";
import { makeTranslator } from "./texts";
import { ExploreView, ProductSheet, YourProductsView } from "./ProductViews";
import { LanguageControl, SettingsDialog, UninstallDockDialog, UninstallProductDialog } from "./Dialogs";

/** The address of the maker's help page, opened by the settings' Support action. */
// The build passes the maker's help page (a fixed value of the build); the
// default serves tests and a plain `npm run build`.
export const HELP_URL: string = import.meta.env.VITE_ZELVO_HELP_URL ?? "https://zelvoaudio.com/help/";

export const POLL_INTERVAL_MS = 15_000;
export const REFRESH_AFTER_OPERATION_MS = 180;
export const FORGET_OPERATION_MS = 1_200;
export const TOAST_MS = 5_200;

type View = "products" | "explore";

function withoutKey(operations: Operations, id: string): Operations {
  if (!Object.hasOwn(operations, id)) return operations;
  const rest = { ...operations };
  delete rest[id];
  return rest;
}

export function DockApp() {
  const [view, setView] = useState<View>("products");
  const [selectedCategory, setSelectedCategory] = useState<Category>("all");
  const [products, setProducts] = useState<ProductView[]>([]);
  const [productsLoaded, setProductsLoaded] = useState(false);
  const [detailsProduct, setDetailsProduct] = useState<ProductView | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [languageMenuOpen, setLanguageMenuOpen] = useState(false);
  const [openMenuProductId, setOpenMenuProductId] = useState<string | null>(null);
  const [uninstallTarget, setUninstallTarget] = useState<ProductView | null>(null);
  const [dockUninstallOpen, setDockUninstallOpen] = useState(false);
  const [currentSettings, setCurrentSettings] = useState<DockSettings>(() => defaultSettings(navigator.userAgent));
  const [operations, setOperations] = useState<Operations>({});
  const [toast, setToast] = useState<Toast | null>(null);
  const productsRequest = useRef<Promise<ProductView[]> | null>(null);

  const t = useMemo(() => makeTranslator(currentSettings.language), [currentSettings.language]);

  const showToast = useCallback((kind: Toast["kind"], message: string) => setToast({ kind, message }), []);

  // Every caller joins the request in progress, so a focus and a timer that
  // fire together cost one get_products.
  const refreshProducts = useCallback(async () => {
    let request = productsRequest.current;
    if (request === null) {
      request = invoke<ProductView[]>("get_products");
      productsRequest.current = request;
    }
    try {
      setProducts(await request);
    } catch (error) {
      showToast("error", friendlyError(t, error));
    } finally {
      if (productsRequest.current === request) productsRequest.current = null;
      setProductsLoaded(true);
    }
  }, [t, showToast]);

  useEffect(() => {
    let active = true;
    void refreshProducts();
    invoke<DockSettings>("get_settings").then(
      (settings) => active && setCurrentSettings(settings),
      () => {},
    );

    const onFocus = () => void refreshProducts();
    window.addEventListener("focus", onFocus);
    const poll = setInterval(onFocus, POLL_INTERVAL_MS);

    const onOperation = (event: OperationEvent) => {
      const id = event.productId;
      setOperations((current) => ({ ...current, [id]: event }));
      const state = stateForPhase(event.phase);
      if (state !== undefined) {
        setProducts((current) => current.map((product) => (product.id === id ? { ...product, state } : product)));
      } else if (event.phase === "completed") {
        showToast("ok", event.message);
        setTimeout(() => void refreshProducts(), REFRESH_AFTER_OPERATION_MS);
        setTimeout(() => setOperations((current) => withoutKey(current, id)), FORGET_OPERATION_MS);
      } else if (event.phase === "failed") {
        showToast("error", friendlyError(t, event.message));
        setTimeout(() => void refreshProducts(), REFRESH_AFTER_OPERATION_MS);
      }
    };
    const onDeepLink = (result: DeepLinkResult) => {
      if (result.ok) {
        showToast("ok", result.message);
        void refreshProducts();
      } else {
        showToast("error", friendlyError(t, result.message));
      }
    };

    const operationListener = listen<OperationEvent>("dock-operation", onOperation);
    const deepLinkListener = listen<DeepLinkResult>("dock-deep-link-result", onDeepLink);
    // The core holds deep-link results back until the page says it can hear
    // them; a run that has already been undone must not say so, or the
    // results would reach a listener that is gone.
    deepLinkListener.then(() => (active ? invoke("mark_frontend_ready") : null)).catch(() => {});

    return () => {
      active = false;
      window.removeEventListener("focus", onFocus);
      clearInterval(poll);
      for (const listener of [operationListener, deepLinkListener]) {
        listener.then((unlisten) => unlisten(), () => {});
      }
    };
  }, [refreshProducts, showToast, t]);

  useEffect(() => {
    if (toast === null) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  const yourProducts = useMemo(
    () => products.filter((product) => matchesCategory(product, selectedCategory)),
    [products, selectedCategory],
  );
  const exploreProducts = useMemo(
    () => yourProducts.filter((product) => product.releaseChannel === "stable"),
    [yourProducts],
  );
  const updates = useMemo(() => products.filter((product) => product.state === "update").length, [products]);
  const repairs = useMemo(() => products.filter((product) => product.state === "partial").length, [products]);

  const startInstall = useCallback(
    async (id: string) => {
      const product = products.find((candidate) => candidate.id === id);
      if (product === undefined || BUSY_OR_DONE.has(product.state)) return;
      setOpenMenuProductId(null);
      setDetailsProduct(null);
      try {
        await invoke("install_product", { productId: id });
      } catch (error) {
        showToast("error", friendlyError(t, error));
        await refreshProducts();
      }
    },
    [products, t, showToast, refreshProducts],
  );

  // Failures are not shown here: each failed operation has already shown its
  // own toast through its "failed" event.
  const updateAllProducts = useCallback(async () => {
    const targets = products.filter((product) => product.state === "update" || product.state === "partial");
    await Promise.allSettled(targets.map((product) => invoke("install_product", { productId: product.id })));
    await refreshProducts();
  }, [products, refreshProducts]);

  const openLink = useCallback(
    (url: string) => {
      invoke("open_external", { url }).catch((error) => showToast("error", friendlyError(t, error)));
    },
    [t, showToast],
  );

  const checkDockUpdates = useCallback(() => {
    invoke("check_for_updates").catch((error) => showToast("error", friendlyError(t, error)));
  }, [t, showToast]);

  // Adopts what the settings file holds; a failed read keeps what is shown.
  const reloadSettings = useCallback(() => {
    invoke<DockSettings>("get_settings").then(setCurrentSettings, () => {});
  }, []);

  // The core can refuse a save after it has written the file (the update
  // service may be missing), so whatever it answers, the page takes the
  // stored settings again rather than keep values that a later save of its
  // own would write back over the user's choice.
  const saveSettings = useCallback(
    async (settings: DockSettings) => {
      try {
        await invoke("save_settings", { settings });
      } finally {
        reloadSettings();
      }
    },
    [reloadSettings],
  );

  const changeLanguage = useCallback(
    (code: string) => {
      const settings = { ...currentSettings, language: code };
      setCurrentSettings(settings);
      setLanguageMenuOpen(false);
      // The interface already speaks the new language, so its error does too.
      saveSettings(settings).catch((error) => showToast("error", friendlyError(makeTranslator(code), error)));
    },
    [currentSettings, saveSettings, showToast],
  );

  // The framework moves the window for presses on marked elements and marks
  // such presses as handled; this covers a page API without that support.
  const startWindowDrag = useCallback((event: MouseEvent) => {
    if (event.button === 0 && !event.nativeEvent.defaultPrevented) startDragging();
  }, []);

  const toggleMenu = useCallback(
    (id: string) => setOpenMenuProductId((current) => (current === id ? null : id)),
    [],
  );

  const sheetProduct =
    detailsProduct === null ? null : (products.find((product) => product.id === detailsProduct.id) ?? detailsProduct);

  return (
    <main className="app-shell" onClick={() => openMenuProductId !== null && setOpenMenuProductId(null)}>
      <div className="window-chrome" data-drag-region="" onMouseDown={startWindowDrag} />
      <header className="app-header" data-drag-region="">
        <div className="brand-lockup" data-drag-region="">
          <span data-drag-region="">ZELVO DOCK</span>
        </div>
        <nav className="primary-nav" aria-label={t("mainNavigation")}>
          <button type="button" className={view === "products" ? "active" : undefined} onClick={() => setView("products")}>
            {t("yourProducts")}
          </button>
          <button type="button" className={view === "explore" ? "active" : undefined} onClick={() => setView("explore")}>
            {t("explore")}
          </button>
        </nav>
        <div className="utilities">
          <LanguageControl
            language={currentSettings.language}
            open={languageMenuOpen}
            onToggle={() => setLanguageMenuOpen((open) => !open)}
            onChoose={changeLanguage}
          />
          <button
            type="button"
            className="icon-utility"
            aria-label={t("settings")}
            title={t("settings")}
            onClick={() => setSettingsOpen(true)}
          >
            <Settings size={17} strokeWidth={1.6} />
          </button>
        </div>
      </header>

      {view === "products" ? (
        <YourProductsView
          t={t}
          products={yourProducts}
          productsLoaded={productsLoaded}
          count={products.length}
          updates={updates}
          repairs={repairs}
          operations={operations}
          selectedCategory={selectedCategory}
          onCategory={setSelectedCategory}
          openMenuProductId={openMenuProductId}
          onOpen={setDetailsProduct}
          onAction={startInstall}
          onMenu={toggleMenu}
          onReleaseNotes={openLink}
          onUninstall={setUninstallTarget}
          onUpdateAll={updateAllProducts}
          onExplore={() => setView("explore")}
        />
      ) : (
        <ExploreView
          t={t}
          products={exploreProducts}
          productsLoaded={productsLoaded}
          selectedCategory={selectedCategory}
          onCategory={setSelectedCategory}
          onOpen={setDetailsProduct}
        />
      )}

      {sheetProduct !== null && (
        <ProductSheet
          t={t}
          product={sheetProduct}
          operation={operations[sheetProduct.id]}
          onClose={() => setDetailsProduct(null)}
          onAction={() => void startInstall(sheetProduct.id)}
          onReleaseNotes={() => openLink(sheetProduct.releaseNotesUrl)}
        />
      )}

      {settingsOpen && (
        <SettingsDialog
          t={t}
          value={currentSettings}
          saveSettings={saveSettings}
          onClose={() => setSettingsOpen(false)}
          onSave={(settings) => {
            setCurrentSettings(settings);
            setSettingsOpen(false);
            showToast("ok", makeTranslator(settings.language)("settingsSaved"));
            void refreshProducts();
          }}
          onCheckUpdates={checkDockUpdates}
          onSupport={() => openLink(HELP_URL)}
          onUninstallDock={() => {
            setSettingsOpen(false);
            setDockUninstallOpen(true);
          }}
        />
      )}
      {uninstallTarget !== null && (
        <UninstallProductDialog
          t={t}
          product={uninstallTarget}
          onClose={() => setUninstallTarget(null)}
          onSuccess={(text) => {
            setUninstallTarget(null);
            showToast("ok", text);
            void refreshProducts();
          }}
        />
      )}
      {dockUninstallOpen && <UninstallDockDialog t={t} onClose={() => setDockUninstallOpen(false)} />}

      {toast !== null && (
        <div className={`dock-toast ${toast.kind}`} role="status">
          <span>{toast.message}</span>
          <button type="button" aria-label={t("dismiss")} onClick={() => setToast(null)}>
            <X size={15} />
          </button>
        </div>
      )}
    </main>
  );
}
