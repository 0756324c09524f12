// The Privacy Mode indicator: a watcher of the native state, its banner and its glyph.
import { useCallback, useEffect, useId, useRef, useState } from "preact/hooks";
import { privacyMode, setPrivacyMode } from "../generated/commands";
import { translate } from "../i18n/catalog";
import { Button } from "./controls";

const POLL_MS = 2000;

/** The native Privacy Mode state (a hook), polled every 2 s while visible and on focus, and `set`. */
export function watchPrivacyMode(): { on: boolean; set: (on: boolean) => void } {
  const [on, setOn] = useState(false);
  const request = useRef(0);

  const poll = useCallback(() => {
    const id = ++request.current;
    privacyMode<boolean>()
      .then((value) => {
        if (id === request.current && typeof value === "boolean") setOn(value);
      })
      .catch(() => {});
  }, []);

  useEffect(() => {
    poll();
    const timer = setInterval(() => {
      if (document.visibilityState === "visible") poll();
    }, POLL_MS);
    globalThis.addEventListener("focus", poll);
    return () => {
      clearInterval(timer);
      globalThis.removeEventListener("focus", poll);
      request.current++;
    };
  }, [poll]);

  const set = useCallback((next: boolean) => {
    const id = ++request.current;
    setOn(next);
    setPrivacyMode<boolean>(next)
      .then((value) => {
        if (id === request.current && typeof value === "boolean") setOn(value);
      })
      .catch(() => {});
  }, []);

  return { on, set };
}

export function PrivacyGlyph({ size = 16 }: { size?: number }) {
  const mask = `privacy-mask-${useId()}`;
  return (
    <svg class="privacy-glyph" width={size} height={size} viewBox="0 0 36 36" aria-hidden="true" focusable="false">
      <defs>
        <mask id={mask} maskUnits="userSpaceOnUse" x="0" y="0" width="36" height="36">
          <rect width="36" height="36" fill="#fff" />
          <line x1="4" y1="9" x2="32" y2="27" stroke="#000" stroke-width="7.2" stroke-linecap="round" />
        </mask>
      </defs>
      <g mask={`url(#${mask})`} fill="none" stroke="currentColor" stroke-width="3.8" stroke-linecap="round" stroke-linejoin="round">
        <path d="M6.1 32.1V12.5Q6.1 4.4 14.2 4.4H29.9" />
        <path d="M14.2 18.3H25.7Q29.9 18.3 29.9 22.4V32.1" />
      </g>
      <line x1="4" y1="9" x2="32" y2="27" stroke="currentColor" stroke-width="3.4" stroke-linecap="round" />
    </svg>
  );
}

export function PrivacyBanner({ onTurnOff }: { onTurnOff: () => void }) {
  return (
    <div class="privacy-banner" role="status">
      <PrivacyGlyph />
      <p>
        <strong>{translate("privacy.on")}</strong> {translate("privacy.on.body")}
      </p>
      <Button variant="secondary" label={translate("privacy.turnOff")} onClick={onTurnOff} />
    </div>
  );
}
