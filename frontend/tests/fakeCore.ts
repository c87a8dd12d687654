// A stand-in for the framework's page API: commands answer from a table of
// handlers (a missing one answers null), every call is recorded, and events
// can be sent to the page's listeners.

import { act } from "@testing-library/react";
import { vi } from "vitest";
import type { DockSettings, ProductView } from "../src/model";

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (message: { event: string; id: number; payload: unknown }) => void;

export class FakeCore {
  readonly calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  readonly handlers: Record<string, Handler> = {};
  readonly listeners = new Map<number, { event: string; handler: Listener }>();
  /** Registrations of these events wait until `releaseRegistrations`. */
  readonly heldEvents = new Set<string>();
  private readonly heldRegistrations: Array<() => void> = [];
  readonly startDragging = vi.fn();
  private nextListener = 1;

  install(): void {
    window.__webframe = {
      invoke: (command, args = {}) => {
        this.calls.push({ command, args });
        const handler = this.handlers[command];
        try {
          return Promise.resolve(handler ? handler(args) : null);
        } catch (error) {
          return Promise.reject(error);
        }
      },
      listen: (event, handler) => {
        const id = this.nextListener++;
        const registered = () => {
          this.listeners.set(id, { event, handler });
          return () => void this.listeners.delete(id);
        };
        if (!this.heldEvents.has(event)) return Promise.resolve(registered());
        return new Promise((resolve) => this.heldRegistrations.push(() => resolve(registered())));
      },
      startDragging: this.startDragging,
    };
  }

  async releaseRegistrations(): Promise<void> {
    this.heldEvents.clear();
    await act(async () => {
      for (const release of this.heldRegistrations.splice(0)) release();
    });
  }

  /** The arguments of each call of a command, in order. */
  callsOf(command: string): Array<Record<string, unknown>> {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  listening(event: string): number {
    return [...this.listeners.values()].filter((listener) => listener.event === event).length;
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await act(async () => {
      for (const [id, listener] of [...this.listeners]) {
        if (listener.event === event) listener.handler({ event, id, payload });
      }
    });
  }
}

/** Lets pending promises and due timers run, inside React's act. */
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function product(overrides: Partial<ProductView> & Pick<ProductView, "id">): ProductView {
  return {
    name: overrides.id.replace("zelvo.", "").toUpperCase(),
    category: "effect",
    functionalType: "Effect",
    description: "A product.",
    version: "1.0.0",
    availableVersion: null,
    formats: ["VST3"],
    requiredFormats: ["VST3"],
    installedFormats: [],
    artwork: "/assets/oblena-art.png",
    accent: "#aab9f0",
    nameStyle: "oblena",
    state: "available",
    releaseChannel: "stable",
    price: "€29",
    productPageUrl: "https://zelvoaudio.com/p",
    purchaseUrl: "https://zelvoaudio.com/buy",
    releaseNotesUrl: `https://zelvoaudio.com/notes/${overrides.id}`,
    ...overrides,
  };
}

export function dockSettings(overrides: Partial<DockSettings> = {}): DockSettings {
  return {
    schema: 3,
    language: "en",
    installVst3: true,
    installAudioUnit: false,
    customVst3Enabled: false,
    customVst3Directory: "",
    contentDirectory: "",
    checkDockUpdatesAutomatically: false,
    downloadDockUpdatesAutomatically: false,
    ...overrides,
  };
}
