// Stand-in for the interface in builds made without the front-end tool chain:
// it shows the settings so that the window can still be checked end to end.
const shell = document.querySelector("main");
const list = document.querySelector(".settings");

function show(value) {
  if (typeof value === "boolean") return value ? "yes" : "no";
  return value === "" ? "(none)" : String(value);
}

window.__webframe.invoke("get_settings", {}).then(
  (settings) => {
    for (const [key, value] of Object.entries(settings)) {
      const row = document.createElement("div");
      const term = document.createElement("dt");
      const detail = document.createElement("dd");
      term.textContent = key;
      detail.textContent = show(value);
      detail.dataset.setting = key;
      row.append(term, detail);
      list.append(row);
    }
    shell.dataset.state = "ready";
  },
  (error) => {
    const message = document.createElement("p");
    message.textContent = String(error);
    shell.append(message);
    shell.dataset.state = "failed";
  },
);
