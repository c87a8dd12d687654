// The one module of the page that reaches the native core. The framework
// injects its page API before the page's own script runs; everything else in
// the page goes through the functions below.

export type Unlisten = () => void;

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
  // A window that cannot be moved is no reason to bother the user.
  try {
    Promise.resolve(pageApi().startDragging()).catch(() => {});
  } catch {
    // Without the page API there is no window to move.
  }
}
