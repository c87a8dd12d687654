// The one module of the page that reaches the native core. The framework
// injects its page API before the page's own script runs; everything else in
// the page goes through the functions below.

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

type Unlisten = () => void;

interface EventMessage {
  event: string;
  payload: unknown;
}

interface PageApi {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage) => void): Promise<Unlisten>;
  startDragging(): Promise<void> | void;
}

declare global {
  interface Window {
    __webframe?: PageApi;
  }
}

function pageApi(): PageApi {
  const api = window.__webframe;
  if (!api) {
    throw "The Zelvo Dock core is not reachable from this page.";
  }
  return api;
}

/** Calls a command; the promise fails with the command's error text. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return pageApi().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Listens to one event of the core; the result stops listening. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    return pageApi().listen(event, (message) => handler(message.payload as T));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Starts moving the window with the pointer that is down. */
export function startDragging(): void {
  void pageApi().startDragging();
}

export function getSettings(): Promise<DockSettings> {
  return invoke<DockSettings>("get_settings");
}

export function saveSettings(settings: DockSettings): Promise<null> {
  return invoke<null>("save_settings", { settings });
}

/** The error text of a failed call: commands fail with plain strings. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
