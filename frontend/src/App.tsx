import { useEffect, useState } from "react";
import { DockSettings, errorText, getSettings } from "./bridge";

type Loaded =
  | { state: "loading" }
  | { state: "ready"; settings: DockSettings }
  | { state: "failed"; message: string };

function show(value: string | number | boolean): string {
  if (typeof value === "boolean") return value ? "yes" : "no";
  return value === "" ? "(none)" : String(value);
}

export function App() {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });

  useEffect(() => {
    let current = true;
    getSettings().then(
      (settings) => current && setLoaded({ state: "ready", settings }),
      (error) => current && setLoaded({ state: "failed", message: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <main className="shell" data-state={loaded.state}>
      <h1>Zelvo Dock</h1>
      {loaded.state === "loading" && <p>Loading settings…</p>}
      {loaded.state === "failed" && <p className="error">{loaded.message}</p>}
      {loaded.state === "ready" && (
        <section>
          <h2>Settings</h2>
          <dl className="settings">
            {Object.entries(loaded.settings).map(([key, value]) => (
              <div key={key}>
                <dt>{key}</dt>
                <dd data-setting={key}>{show(value)}</dd>
              </div>
            ))}
          </dl>
        </section>
      )}
    </main>
  );
}
