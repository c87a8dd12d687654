// The overlays opened over the views (the settings form and the two
// uninstall confirmations) and the header's language menu. The page checks
// nothing itself: the core judges the settings when they are saved, and its
// refusal is shown in the dialog.

import { useRef, useState, type FormEvent, type ReactNode, type RefObject } from "react";
import { Check, ChevronRight, FolderOpen, LifeBuoy, RefreshCw, X } from "lucide-react";
import { invoke } from "./bridge";
import { useModalFocus } from "./modalFocus";
import { friendlyError, isMacUserAgent, type DockSettings, type ProductView } from "./model";
import { LANGUAGES, type Translator } from "./texts";

type BooleanSetting = {
  [K in keyof DockSettings]: DockSettings[K] extends boolean ? K : never;
}[keyof DockSettings];

function ModalFrame(props: {
  role: "dialog" | "alertdialog";
  label: string;
  scrimLabel: string;
  onClose: () => void;
  initialFocus?: RefObject<HTMLElement>;
  children: ReactNode;
}) {
  const layer = useModalFocus<HTMLDivElement>(props.onClose, props.initialFocus);
  return (
    <div ref={layer} className="modal-layer" role={props.role} aria-modal="true" aria-label={props.label}>
      <button
        type="button"
        className="modal-scrim"
        tabIndex={-1}
        aria-label={props.scrimLabel}
        onClick={props.onClose}
      />
      {props.children}
    </div>
  );
}

function FormError({ text }: { text: string }) {
  return text === "" ? null : <p className="form-error">{text}</p>;
}

function ToggleRow(props: {
  title: string;
  description: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="toggle-row">
      <span>
        <strong>{props.title}</strong>
        <small>{props.description}</small>
      </span>
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(event) => props.onChange(event.target.checked)}
      />
    </label>
  );
}

export function PathField(props: {
  t: Translator;
  label: string;
  value: string;
  onChange: (value: string) => void;
  onChoose: () => void;
}) {
  return (
    <label className="path-field">
      <span>{props.label}</span>
      <div>
        <input type="text" value={props.value} onChange={(event) => props.onChange(event.target.value)} />
        <button type="button" aria-label={props.t("choosePath", { label: props.label })} onClick={props.onChoose}>
          <FolderOpen size={17} />
        </button>
      </div>
    </label>
  );
}

export function SettingsDialog(props: {
  t: Translator;
  value: DockSettings;
  /** Saves the settings and takes the stored ones again, whatever the answer. */
  saveSettings: (settings: DockSettings) => Promise<void>;
  onClose: () => void;
  onSave: (settings: DockSettings) => void;
  onCheckUpdates: () => void;
  onSupport: () => void;
  onUninstallDock: () => void;
}) {
  const { t } = props;
  const [editedSettings, setEditedSettings] = useState<DockSettings>(() => ({ ...props.value }));
  const [formError, setFormError] = useState("");
  const mac = isMacUserAgent(navigator.userAgent);

  const edit = <K extends keyof DockSettings>(key: K, value: DockSettings[K]) =>
    setEditedSettings((current) => ({ ...current, [key]: value }));

  const toggle = (key: BooleanSetting, title: string, description: string, disabled = false) => (
    <ToggleRow
      title={title}
      description={description}
      checked={editedSettings[key]}
      disabled={disabled}
      onChange={(checked) => edit(key, checked)}
    />
  );

  // A cancelled or failed folder dialog leaves the field as it was.
  const choose = (key: "customVst3Directory" | "contentDirectory") => {
    invoke<string | null>("choose_directory").then(
      (folder) => {
        if (typeof folder === "string" && folder !== "") edit(key, folder);
      },
      () => {},
    );
  };

  const save = (event: FormEvent) => {
    event.preventDefault();
    setFormError("");
    props.saveSettings(editedSettings).then(
      () => props.onSave(editedSettings),
      (error) => setFormError(friendlyError(t, error)),
    );
  };

  return (
    <ModalFrame role="dialog" label={t("settings")} scrimLabel={t("closeSettings")} onClose={props.onClose}>
      <form className="settings-dialog" onSubmit={save}>
        <div className="dialog-heading">
          <div>
            <small>ZELVO DOCK</small>
            <h2>{t("settings")}</h2>
          </div>
          <button type="button" className="sheet-close" aria-label={t("closeSettings")} onClick={props.onClose}>
            <X size={20} />
          </button>
        </div>
        <section>
          <h3>{t("pluginFormats")}</h3>
          {toggle("installVst3", "VST3", t("installDetectVst3"))}
          {mac && toggle("installAudioUnit", "Audio Unit", t("installDetectAu"))}
        </section>
        <section>
          <h3>{t("locations")}</h3>
          {toggle("customVst3Enabled", t("customVst3Path"), t("customVst3Description"))}
          {editedSettings.customVst3Enabled && (
            <PathField
              t={t}
              label={t("vst3Directory")}
              value={editedSettings.customVst3Directory}
              onChange={(value) => edit("customVst3Directory", value)}
              onChoose={() => choose("customVst3Directory")}
            />
          )}
          <PathField
            t={t}
            label={t("contentPath")}
            value={editedSettings.contentDirectory}
            onChange={(value) => edit("contentDirectory", value)}
            onChoose={() => choose("contentDirectory")}
          />
        </section>
        <section>
          <h3>{t("dockUpdates")}</h3>
          <div className="settings-quick-actions">
            <button type="button" onClick={props.onCheckUpdates}>
              <span>
                <RefreshCw size={16} strokeWidth={1.6} />
                {t("checkUpdates")}
              </span>
              <ChevronRight size={15} />
            </button>
            <button type="button" onClick={props.onSupport}>
              <span>
                <LifeBuoy size={16} strokeWidth={1.6} />
                {t("support")}
              </span>
              <ChevronRight size={15} />
            </button>
          </div>
          {toggle("checkDockUpdatesAutomatically", t("checkAutomatically"), t("checkAutomaticallyDescription"))}
          {mac &&
            toggle(
              "downloadDockUpdatesAutomatically",
              t("downloadAutomatically"),
              t("downloadAutomaticallyDescription"),
              !editedSettings.checkDockUpdatesAutomatically,
            )}
        </section>
        <FormError text={formError} />
        <footer className="dialog-actions">
          <button type="button" className="danger-quiet" onClick={props.onUninstallDock}>
            {t("uninstallDock")}
          </button>
          <div>
            <button type="button" className="secondary" onClick={props.onClose}>
              {t("cancel")}
            </button>
            <button type="submit" className="primary">
              {t("saveSettings")}
            </button>
          </div>
        </footer>
      </form>
    </ModalFrame>
  );
}

/** Runs a confirmed command with the dialog's busy flag and error line. */
function useConfirmedCommand(t: Translator) {
  const [busy, setBusy] = useState(false);
  const [formError, setFormError] = useState("");
  const run = async (command: () => Promise<unknown>, keepBusyOnSuccess: boolean) => {
    setBusy(true);
    setFormError("");
    try {
      await command();
      if (!keepBusyOnSuccess) setBusy(false);
      return true;
    } catch (error) {
      setFormError(friendlyError(t, error));
      setBusy(false);
      return false;
    }
  };
  return { busy, formError, run };
}

// The frame of a confirmation of a destructive action: what is asked, the
// error line and Cancel beside the confirming button. Focus starts on
// Cancel, so that neither Enter nor Space confirms or changes anything
// before the user has moved to it.
function ConfirmDialog(props: {
  t: Translator;
  label: string;
  scrimLabel: string;
  onClose: () => void;
  formError: string;
  busy: boolean;
  confirmText: string;
  onConfirm: () => void;
  children: ReactNode;
}) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <ModalFrame
      role="alertdialog"
      label={props.label}
      scrimLabel={props.scrimLabel}
      onClose={props.onClose}
      initialFocus={cancel}
    >
      <div className="confirm-dialog">
        {props.children}
        <FormError text={props.formError} />
        <footer>
          <button ref={cancel} type="button" className="secondary" onClick={props.onClose}>
            {props.t("cancel")}
          </button>
          <button type="button" className="danger-action" disabled={props.busy} onClick={props.onConfirm}>
            {props.confirmText}
          </button>
        </footer>
      </div>
    </ModalFrame>
  );
}

export function UninstallProductDialog(props: {
  t: Translator;
  product: ProductView;
  onClose: () => void;
  onSuccess: (text: string) => void;
}) {
  const { t, product } = props;
  const [removeEverything, setRemoveEverything] = useState(false);
  const { busy, formError, run } = useConfirmedCommand(t);

  const confirm = async () => {
    const done = await run(() => invoke("uninstall_product", { productId: product.id, removeEverything }), false);
    if (done) props.onSuccess(t("uninstalled", { product: product.name }));
  };

  return (
    <ConfirmDialog
      t={t}
      label={`${t("uninstall")} ${product.name}`}
      scrimLabel={t("cancelUninstall")}
      onClose={props.onClose}
      formError={formError}
      busy={busy}
      confirmText={busy ? t("removing") : t("uninstall")}
      onConfirm={() => void confirm()}
    >
      <small>{t("uninstall").toUpperCase()}</small>
      <h2>{t("removeProduct", { product: product.name })}</h2>
      <p>{t("removeDescription")}</p>
      <ToggleRow
        title={t("removeCreativeData")}
        description={t("removeCreativeDataDescription")}
        checked={removeEverything}
        onChange={setRemoveEverything}
      />
    </ConfirmDialog>
  );
}

export function UninstallDockDialog(props: { t: Translator; onClose: () => void }) {
  const { t } = props;
  const { busy, formError, run } = useConfirmedCommand(t);
  // After a successful request the program ends shortly, so the dialog keeps
  // saying that it is removing the Dock.
  const confirm = () => void run(() => invoke("uninstall_dock"), true);

  return (
    <ConfirmDialog
      t={t}
      label={t("uninstallDockQuestion")}
      scrimLabel={t("cancelDockUninstall")}
      onClose={props.onClose}
      formError={formError}
      busy={busy}
      confirmText={busy ? t("removingDock") : t("uninstallDock")}
      onConfirm={confirm}
    >
      <small>ZELVO DOCK</small>
      <h2>{t("uninstallDockQuestion")}</h2>
    </ConfirmDialog>
  );
}

export function LanguageControl(props: {
  language: string;
  open: boolean;
  onToggle: () => void;
  onChoose: (code: string) => void;
}) {
  return (
    <div className="language-control">
      <button
        type="button"
        className="language-button"
        onClick={(event) => {
          event.stopPropagation();
          props.onToggle();
        }}
      >
        {props.language.toUpperCase()}
      </button>
      {props.open && (
        <div className="language-menu" role="menu" onClick={(event) => event.stopPropagation()}>
          {LANGUAGES.map((language) => (
            <button key={language.code} type="button" role="menuitem" onClick={() => props.onChoose(language.code)}>
              {language.name}
              {language.code === props.language && <Check size={14} />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
