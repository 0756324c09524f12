// Controls shared by every window: buttons, headings, switches, choice cards and the title bar.
import type { ButtonHTMLAttributes, ComponentChildren, CSSProperties, TargetedMouseEvent } from "preact";
import { startWindowDrag, titleBarDoubleClick } from "../generated/commands";
import { platform, titleBarMovesWindow } from "../platform";
import { readStored, STORAGE_KEYS, writeStored } from "../storage";

export type ButtonVariant = "primary" | "secondary" | "ghost";

type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "icon" | "label" | "type"> & {
  variant?: ButtonVariant;
  icon?: ComponentChildren;
  label: ComponentChildren;
  disabled?: boolean;
};

export function Button({ variant = "secondary", icon, label, class: cls, className, ...rest }: ButtonProps) {
  const extra = [cls, className].filter((c) => typeof c === "string" && c !== "").join(" ");
  return (
    <button type="button" {...rest} class={`btn btn-${variant}${extra ? ` ${extra}` : ""}`}>
      {icon}
      <span class="btn-label">{label}</span>
    </button>
  );
}

export function SectionHeading({ text }: { text: string }) {
  return <h2 class="section-heading">{text}</h2>;
}

type IconButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, "icon" | "label" | "type"> & {
  label: string;
  icon: ComponentChildren;
  disabled?: boolean;
};

export function IconButton({ label, icon, ...rest }: IconButtonProps) {
  return (
    <button type="button" {...rest} class="icon-btn" aria-label={label} title={label}>
      {icon}
    </button>
  );
}

export interface SwitchProps {
  on: boolean;
  onChange: (on: boolean) => void;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}

export function Switch({ on, onChange, labelledBy, describedBy, disabled }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={on}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span class="switch-knob" aria-hidden="true" />
    </button>
  );
}

export interface ChoiceCardProps {
  name: string;
  selected: boolean;
  onChange: () => void;
  label: string;
  children: ComponentChildren;
  selectedStyle?: CSSProperties;
}

export function ChoiceCard({ name, selected, onChange, label, children, selectedStyle }: ChoiceCardProps) {
  return (
    <label class={`choice-card${selected ? " selected" : ""}`} style={selected ? selectedStyle : undefined}>
      <input class="visually-hidden" type="radio" name={name} checked={selected} aria-label={label} onChange={onChange} />
      {children}
    </label>
  );
}

const INTERACTIVE = "button, input, select, textarea, a[href], [role=button], [contenteditable]";

/** The bar itself, or an element marked `data-drag` (or inside one) that is not a control. */
function isDragTarget(target: EventTarget | null, bar: HTMLElement): boolean {
  if (target === bar) return true;
  let node = target instanceof Element ? target : null;
  while (node && node !== bar) {
    if (node.matches(INTERACTIVE)) return false;
    if (node.getAttribute("data-drag") === "") return true;
    node = node.parentElement;
  }
  return false;
}

export function TitleBar({ children, inset = false }: { children?: ComponentChildren; inset?: boolean }) {
  const mac = platform() === "mac";
  const moves = titleBarMovesWindow();
  const onMouseDown = (event: TargetedMouseEvent<HTMLDivElement>): void => {
    if (!moves || event.button !== 0 || event.detail !== 1) return;
    if (isDragTarget(event.target, event.currentTarget)) startWindowDrag().catch(() => {});
  };
  const onDblClick = (event: TargetedMouseEvent<HTMLDivElement>): void => {
    if (!moves || event.button !== 0) return;
    if (isDragTarget(event.target, event.currentTarget)) titleBarDoubleClick().catch(() => {});
  };
  return (
    <div class={`title-bar${inset && mac ? " inset" : ""}`} onMouseDown={onMouseDown} onDblClick={onDblClick}>
      {children}
    </div>
  );
}

export function storedSidebarCollapsed(): boolean {
  return readStored(STORAGE_KEYS.sidebarCollapsed) === "1";
}

export function storeSidebarCollapsed(collapsed: boolean): void {
  writeStored(STORAGE_KEYS.sidebarCollapsed, collapsed ? "1" : "0");
}
