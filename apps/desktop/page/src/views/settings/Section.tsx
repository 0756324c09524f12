// The frame every settings section shares: its id (by which other views bring it into view), the
// heading and description, and the panel; and the row of a label, a hint and a switch.
import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";
import { translate, type MessageKey } from "../../i18n/catalog";
import { Switch } from "../../ui/controls";

/** "section-" and the heading key with its dots as dashes, unless the section names its own id. */
export const sectionId = (heading: string): string => `section-${heading.replaceAll(".", "-")}`;

export interface SettingsSectionProps {
  heading: MessageKey;
  body: MessageKey;
  id?: string;
  children?: ComponentChildren;
}

export function SettingsSection({ heading, body, id, children }: SettingsSectionProps) {
  const own = id ?? sectionId(heading);
  return (
    <section id={own} class="settings-section" aria-labelledby={`${own}-heading`}>
      <h2 id={`${own}-heading`} class="section-heading">
        {translate(heading)}
      </h2>
      <p class="settings-section-body">{translate(body)}</p>
      {children !== undefined && children !== null && <div class="settings-panel">{children}</div>}
    </section>
  );
}

export interface SettingRowProps {
  label: string;
  hint?: ComponentChildren;
  on: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
}

export function SettingRow({ label, hint, on, onChange, disabled }: SettingRowProps) {
  const id = useId();
  return (
    <div class="setting-row">
      <div class="setting-text">
        <span id={`${id}-label`} class="setting-label">
          {label}
        </span>
        {hint !== undefined && (
          <span id={`${id}-hint`} class="setting-hint">
            {hint}
          </span>
        )}
      </div>
      <Switch
        on={on}
        onChange={onChange}
        labelledBy={`${id}-label`}
        describedBy={hint !== undefined ? `${id}-hint` : undefined}
        disabled={disabled}
      />
    </div>
  );
}

export function FailureLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p class="settings-failure" role="alert">
      {text}
    </p>
  );
}
