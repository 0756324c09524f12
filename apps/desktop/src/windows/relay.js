// The relay between the page and the native command handler. It runs in the shell's own script
// world, injected into the top frame of the application's page only; the handler is registered in
// this world alone, so script of the page cannot reach it except through the checks below.
(() => {
  "use strict";
  const ALLOWED_COMMANDS = new Set(__FENNU_ALLOWED_COMMANDS__);
  const ORIGIN = "fennu://localhost";
  if (window.top !== window || window.location.origin !== ORIGIN) return;
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fennu;
  if (!native) return;

  const reply = (id, ok, result) => window.postMessage({ fennu: "reply", id, ok, result }, ORIGIN);
  const errorText = (error) =>
    typeof error === "string" ? error : error && typeof error.message === "string" ? error.message : String(error);

  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== ORIGIN) return;
    const message = event.data;
    if (!message || typeof message !== "object" || message.fennu !== "request") return;
    const { id, cmd, payload } = message;
    if (typeof id !== "number") return;
    // Names of the shell's own commands ("plugin:...") and names that are no text pass here and
    // are refused by the window's permissions on the native side.
    if (typeof cmd === "string" && !cmd.startsWith("plugin:") && !ALLOWED_COMMANDS.has(cmd)) {
      reply(id, false, "Blocked IPC command");
      return;
    }
    let sent;
    try {
      sent = native.postMessage({ cmd, payload: JSON.stringify(payload === undefined ? {} : payload) });
    } catch (error) {
      reply(id, false, errorText(error));
      return;
    }
    Promise.resolve(sent).then(
      (json) => reply(id, true, json),
      (error) => reply(id, false, errorText(error)),
    );
  });
})();
