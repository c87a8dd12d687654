// The two views below the header, the category tabs they share and the
// product details sheet. They hold no state: they render what the shell
// hands them and call its handlers.

import { useLayoutEffect, useRef, useState, type CSSProperties, type MouseEvent, type ReactNode } from "react";
import { Check, ChevronRight, Ellipsis, X } from "lucide-react";
import {
  BUSY_OR_DONE,
  CATEGORIES,
  CATEGORY_LABEL_KEYS,
  CATEGORY_TAB_KEYS,
  describeProductStatus,
  statePresentation,
  summariseProducts,
  type Category,
  type OperationEvent,
  type Operations,
  type ProductView,
} from "./model";
import { placeMenu } from "./menuPlacement";
import { useModalFocus } from "./modalFocus";
import type { Translator } from "./texts";

function accentStyle(product: ProductView): CSSProperties {
  return { ["--product-accent" as string]: product.accent } as CSSProperties;
}

const stopAtShell = (event: MouseEvent) => event.stopPropagation();

export function CategoryTabs(props: {
  t: Translator;
  value: Category;
  onChange: (value: Category) => void;
  compact?: boolean;
}) {
  const { t, value, onChange, compact = false } = props;
  return (
    <div className={compact ? "category-tabs compact" : "category-tabs"} role="tablist">
      {CATEGORIES.map((category) => (
        <button
          key={category}
          type="button"
          role="tab"
          aria-selected={category === value}
          className={category === value ? "active" : undefined}
          onClick={() => onChange(category)}
        >
          {t(CATEGORY_TAB_KEYS[category])}
        </button>
      ))}
    </div>
  );
}

function LoadingIndicator({ t }: { t: Translator }) {
  return (
    <div className="catalog-loading" role="status">
      <i />
      <span>{t("loadingProducts")}</span>
    </div>
  );
}

// A row's options menu. It opens below its button unless the product list
// shows no room for it there (placeMenu); its place is chosen before the
// first paint and kept while it stays open.
function ProductMenu({ children }: { children: ReactNode }) {
  const menu = useRef<HTMLDivElement>(null);
  const [upward, setUpward] = useState(false);
  useLayoutEffect(() => {
    const element = menu.current;
    const anchor = element?.parentElement;
    const list = element?.closest<HTMLElement>(".product-list");
    if (!element || !anchor || !list) return;
    // The menu's own measures are layout offsets, not its drawn box: its
    // entering animation moves it while this runs.
    const listBox = list.getBoundingClientRect();
    const viewTop = listBox.top + list.clientTop;
    const placement = placeMenu(
      { top: viewTop, bottom: viewTop + list.clientHeight },
      anchor.getBoundingClientRect(),
      element.offsetTop,
      element.offsetHeight,
      list.scrollTop,
    );
    setUpward(placement.upward);
    if (placement.scrollBy !== 0) list.scrollTop += placement.scrollBy;
  }, []);
  return (
    <div ref={menu} className={upward ? "product-menu upward" : "product-menu"} onClick={stopAtShell}>
      {children}
    </div>
  );
}

export function ProductRow(props: {
  t: Translator;
  product: ProductView;
  operation?: OperationEvent;
  menuOpen: boolean;
  onOpen: () => void;
  onAction: () => void;
  onMenu: () => void;
  onReleaseNotes: () => void;
  onUninstall: () => void;
}) {
  const { t, product, operation, menuOpen } = props;
  const presentation = statePresentation(t, product.state);
  const categoryKey = CATEGORY_LABEL_KEYS[product.category];
  const progress = operation?.progress ?? 0;
  return (
    <article className="product-row" style={accentStyle(product)}>
      <button
        type="button"
        className="row-hit-area"
        aria-label={t("openDetails", { product: product.name })}
        onClick={props.onOpen}
      />
      <img className="row-artwork" src={product.artwork} alt={`${product.name} artwork`} />
      <div className="row-copy">
        <h2 className={`product-title ${product.nameStyle}`}>{product.name}</h2>
        <div className="product-meta">
          <span>{categoryKey ? t(categoryKey) : product.category}</span>
          <i />
          <span>{product.releaseChannel === "beta" ? t("beta") : product.formats.join(" + ")}</span>
          <i />
          <span>v{product.version}</span>
        </div>
      </div>
      <div className="product-state">
        <strong>{operation?.phase === "uninstalling" ? t("uninstalling") : presentation.label}</strong>
        <span>{describeProductStatus(t, product, operation)}</span>
      </div>
      <button
        type="button"
        className={`row-action ${product.state}`}
        disabled={BUSY_OR_DONE.has(product.state)}
        onClick={props.onAction}
      >
        {product.state === "installed" && <Check size={14} />}
        {presentation.action}
      </button>
      <div className="row-menu-wrap">
        <button
          type="button"
          className="row-menu"
          aria-label={t("productOptions", { product: product.name })}
          onClick={(event) => {
            event.stopPropagation();
            props.onMenu();
          }}
        >
          <Ellipsis size={20} />
        </button>
        {menuOpen && (
          <ProductMenu>
            <button type="button" onClick={props.onOpen}>
              {t("productDetails")}
            </button>
            <button type="button" onClick={props.onReleaseNotes}>
              {t("releaseNotes")}
            </button>
            {product.state !== "available" && (
              <button type="button" className="danger" onClick={props.onUninstall}>
                {t("uninstall")}
              </button>
            )}
          </ProductMenu>
        )}
      </div>
      {progress > 0 && <span className="row-progress" style={{ transform: `scaleX(${progress})` }} />}
    </article>
  );
}

export function YourProductsView(props: {
  t: Translator;
  products: ProductView[];
  productsLoaded: boolean;
  count: number;
  updates: number;
  repairs: number;
  operations: Operations;
  selectedCategory: Category;
  onCategory: (category: Category) => void;
  openMenuProductId: string | null;
  onOpen: (product: ProductView) => void;
  onAction: (id: string) => void;
  onMenu: (id: string) => void;
  onReleaseNotes: (url: string) => void;
  onUninstall: (product: ProductView) => void;
  onUpdateAll: () => void;
  onExplore: () => void;
}) {
  const { t, products } = props;
  return (
    <section className="workspace">
      <div className="page-head">
        <div>
          <h1>{t("yourProducts")}</h1>
          <p>{summariseProducts(t, props.count, props.updates, props.repairs)}</p>
        </div>
        {props.updates > 0 && (
          <button type="button" className="update-all" onClick={props.onUpdateAll}>
            {t("updateAll")}
          </button>
        )}
      </div>
      <CategoryTabs t={t} value={props.selectedCategory} onChange={props.onCategory} />
      <div className="product-list">
        {products.map((product) => (
          <ProductRow
            key={product.id}
            t={t}
            product={product}
            operation={props.operations[product.id]}
            menuOpen={props.openMenuProductId === product.id}
            onOpen={() => props.onOpen(product)}
            onAction={() => props.onAction(product.id)}
            onMenu={() => props.onMenu(product.id)}
            onReleaseNotes={() => props.onReleaseNotes(product.releaseNotesUrl)}
            onUninstall={() => props.onUninstall(product)}
          />
        ))}
        {!props.productsLoaded && <LoadingIndicator t={t} />}
        {props.productsLoaded && products.length === 0 && (
          <div className="empty-state">
            <button type="button" onClick={props.onExplore}>
              {t("exploreZelvo")}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

export function ExploreView(props: {
  t: Translator;
  products: ProductView[];
  productsLoaded: boolean;
  selectedCategory: Category;
  onCategory: (category: Category) => void;
  onOpen: (product: ProductView) => void;
}) {
  const { t, products } = props;
  return (
    <section className="workspace explore-workspace">
      <div className="explore-intro">
        <div>
          <h1>{t("explore")}</h1>
          <span>
            {products.length === 1 ? t("oneAvailableProduct") : t("availableProducts", { count: products.length })}
          </span>
        </div>
      </div>
      <CategoryTabs t={t} value={props.selectedCategory} onChange={props.onCategory} compact />
      <div className="explore-grid">
        {products.map((product) => (
          <button
            key={product.id}
            type="button"
            className="explore-card"
            onClick={() => props.onOpen(product)}
          >
            <div className="explore-artwork">
              <img src={product.artwork} alt={`${product.name} artwork`} />
              <span>{t("alreadyDocked")}</span>
            </div>
            <div className="explore-copy">
              <small>{product.functionalType}</small>
              <h2 className={`product-title ${product.nameStyle}`}>{product.name}</h2>
              <p>{product.description}</p>
              <div className="explore-footer">
                <div>
                  <strong>{product.price ?? t("privateBeta")}</strong>
                  <span>{t("inYourDock")}</span>
                </div>
                <ChevronRight size={19} />
              </div>
            </div>
          </button>
        ))}
      </div>
      {!props.productsLoaded && <LoadingIndicator t={t} />}
    </section>
  );
}

export function ProductSheet(props: {
  t: Translator;
  product: ProductView;
  operation?: OperationEvent;
  onClose: () => void;
  onAction: () => void;
  onReleaseNotes: () => void;
}) {
  const { t, product, operation } = props;
  const action =
    operation !== undefined ? describeProductStatus(t, product, operation) : statePresentation(t, product.state).action;
  const layer = useModalFocus<HTMLDivElement>(props.onClose);
  return (
    <div
      ref={layer}
      className="sheet-layer"
      role="dialog"
      aria-modal="true"
      aria-label={t("openDetails", { product: product.name })}
    >
      <button
        type="button"
        className="sheet-scrim"
        tabIndex={-1}
        aria-label={t("closeDetails")}
        onClick={props.onClose}
      />
      <aside className="product-sheet" style={accentStyle(product)}>
        <div className="sheet-artwork">
          <img src={product.artwork} alt="" />
        </div>
        <div className="sheet-copy">
          <button type="button" className="sheet-close" aria-label={t("closeDetails")} onClick={props.onClose}>
            <X size={20} />
          </button>
          <small>{product.functionalType}</small>
          <h2 className={`product-title ${product.nameStyle}`}>{product.name}</h2>
          <p>{product.description}</p>
          <footer>
            <span>
              {t("version", { version: product.availableVersion ?? product.version })} · {product.formats.join(" + ")}
            </span>
            <div>
              <button type="button" className="secondary" onClick={props.onReleaseNotes}>
                {t("releaseNotes")}
              </button>
              <button
                type="button"
                className="primary"
                disabled={BUSY_OR_DONE.has(product.state)}
                onClick={props.onAction}
              >
                {action}
              </button>
            </div>
          </footer>
        </div>
      </aside>
    </div>
  );
}
