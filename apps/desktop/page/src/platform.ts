// The platform the page runs on, settled once at start-up. `linux` takes the Windows keyboard
// conventions (Ctrl primary, "Ctrl+..." labels) but has a text overlay of its own.

export type Platform = "mac" | "windows" | "linux";

export function detectPlatform(userAgent: string): Platform {
  if (userAgent.includes("Windows NT")) return "windows";
  if (userAgent.includes("Linux") && !userAgent.includes("Android")) return "linux";
  return "mac";
}

let current: Platform = detectPlatform(globalThis.navigator?.userAgent ?? "");

export function platform(): Platform {
  return current;
}

/** Test seam; the page never changes its platform after start-up. */
export function setPlatform(next: Platform): void {
  current = next;
}

export function isWindows(): boolean {
  return current === "windows";
}

/** Whether Control, not Command, is the primary modifier. */
export function controlIsPrimary(): boolean {
  return current !== "mac";
}

type ModifierEvent = Pick<KeyboardEvent, "metaKey" | "ctrlKey">;

export function primaryModifier(event: ModifierEvent): boolean {
  return controlIsPrimary() ? event.ctrlKey : event.metaKey;
}

export function secondaryModifier(event: ModifierEvent): boolean {
  return controlIsPrimary() ? event.metaKey : event.ctrlKey;
}

/**
 * Whether the page's title bar moves its window. The Windows shell keeps the system's title bar;
 * on the Mac and under Linux the page draws it, and a page-started move is harmless where the
 * window also has a frame of its own.
 */
export function titleBarMovesWindow(): boolean {
  return current !== "windows";
}

/** Picks the text for the platform: shortcut hints such as "⌘⇧N" against "Ctrl+Shift+N". */
export function platformText(macText: string, otherText: string): string {
  return current === "mac" ? macText : otherText;
}

export type MenuKind = "goSettings" | "goSearch" | "goTimeline" | "toggleSidebar";

/** The menu kinds that Control alone plus a key stands for where no application menu carries them. */
export function windowsMenuKey(
  event: Pick<KeyboardEvent, "key" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey">,
): MenuKind | null {
  if (!event.ctrlKey || event.metaKey || event.altKey || event.shiftKey) return null;
  switch (event.key) {
    case ",":
      return "goSettings";
    case "1":
      return "goSearch";
    case "2":
      return "goTimeline";
    case "b":
    case "B":
      return "toggleSidebar";
    default:
      return null;
  }
}

const MODIFIER_ORDER = ["control", "alt", "shift", "super"] as const;
type Modifier = (typeof MODIFIER_ORDER)[number];
/** The order GTK names modifiers in ("Shift+Ctrl+N", "Shift+Alt+Space"). */
const GTK_MODIFIER_ORDER: readonly Modifier[] = ["shift", "control", "alt", "super"];
// Keys whose GTK label is not their code name: GTK writes the key a US layout types, or its own
// name for it. Letters, digits, F-keys, Space, Tab, Home and the like read the same.
const GTK_KEY_NAMES: Readonly<Record<string, string>> = {
  Enter: "Return",
  Backspace: "BackSpace",
  PageUp: "Page Up",
  PageDown: "Page Down",
  Minus: "-",
  Equal: "=",
  BracketLeft: "[",
  BracketRight: "]",
  Semicolon: ";",
  Quote: "'",
  Backquote: "`",
  Comma: ",",
  Period: ".",
  Slash: "/",
  NumpadAdd: "KP +",
  NumpadSubtract: "KP -",
  NumpadMultiply: "KP *",
  NumpadDivide: "KP /",
  NumpadDecimal: "KP .",
  NumpadEnter: "KP Enter",
  PrintScreen: "Print",
  ScrollLock: "Scroll Lock",
  NumLock: "Num Lock",
  ContextMenu: "Menu",
};
const MAC_GLYPHS: Record<Modifier, string> = {
  control: "⌃",
  alt: "⌥",
  shift: "⇧",
  super: "⌘",
};
const WINDOWS_NAMES: Record<Modifier, string> = {
  control: "Ctrl",
  alt: "Alt",
  shift: "Shift",
  super: "Win",
};

/**
 * Turns an accelerator such as "control+alt+Digit4" into the text shown to the user. `keyText`
 * names what a key types in the keyboard's layout ("KeyZ" types "y" on QWERTZ), where known.
 * Under Linux keys read as GTK's menus write them ("Shift+Alt+Space", "Ctrl+Page Down").
 */
export function shortcutLabel(accelerator: string, keyText?: Readonly<Record<string, string>>): string {
  const parts = accelerator.split("+");
  const rawKey = parts.pop() ?? "";
  const held = new Set(parts);
  const linux = current === "linux";
  let key = rawKey;
  const typed = keyText && Object.hasOwn(keyText, rawKey) ? keyText[rawKey] : undefined;
  if (typed) key = typed.toLocaleUpperCase();
  else if (linux && Object.hasOwn(GTK_KEY_NAMES, rawKey)) key = GTK_KEY_NAMES[rawKey]!;
  else if (linux && /^Numpad\d$/.test(rawKey)) key = `KP ${rawKey.slice(6)}`;
  else
    for (const prefix of ["Key", "Digit", "Arrow"]) {
      if (key.startsWith(prefix)) key = key.slice(prefix.length);
    }
  const mods = (linux ? GTK_MODIFIER_ORDER : MODIFIER_ORDER).filter((m) => held.has(m));
  if (current === "mac") return mods.map((m) => MAC_GLYPHS[m]).join("") + key;
  const names = mods.map((m) => (m === "super" && linux ? "Super" : WINDOWS_NAMES[m]));
  return [...names, key].join("+");
}
