// The Search and Privacy tabs of the settings. Each section reads when its tab is shown; only the
// feature switches read again on `tick`, and only the permissions on window focus.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  addExcludedApp,
  deleteAudioSetting,
  excludedApps,
  featureSwitches,
  modelStatus,
  openLink,
  openPrivacySettings,
  permissions,
  removeExcludedApp,
  setDeleteAudio,
  setFeatureSwitch,
  type PrivacyPane,
} from "../../client";
import { translate, type MessageKey } from "../../i18n/catalog";
import { platform } from "../../platform";
import { Button } from "../../ui/controls";
import { RecoverySection } from "../recovery";
import { FailureLine, SettingRow, SettingsSection } from "./Section";
import { CrashReportsSwitch, KeepChatsSwitch, ModelDownload } from "./SharedPieces";

export interface Feature {
  name: string;
  on: boolean;
  needsGpu?: boolean;
  onProcessor?: boolean;
}

const FEATURE_KEYS: Readonly<Record<string, MessageKey>> = {
  meaning: "features.meaning",
  visual: "features.visual",
  rerank: "features.rerank",
  speech: "features.speech",
  answers: "features.answers",
  image_text: "features.imageText",
  sounds: "features.sounds",
  places: "features.places",
};
const NEEDS_MODELS = new Set(["meaning", "visual", "rerank", "speech", "answers"]);
// The model group each of those features needs: one group failing to download leaves the others'
// features working, and their notes say so.
const MODEL_GROUPS: Readonly<Record<string, string>> = {
  meaning: "search",
  visual: "search",
  rerank: "rerank",
  speech: "speech",
  answers: "answers",
};
const GROUPS = ["search", "rerank", "speech", "answers"] as const;

/** The note after a feature's hint, first match wins; null when none applies. */
export function featureNote(feature: Feature, modelsInstalled: boolean): MessageKey | null {
  if (feature.needsGpu) return "features.needsGpu";
  if (!modelsInstalled && NEEDS_MODELS.has(feature.name)) return "features.afterDownload";
  if (feature.onProcessor) return "features.onProcessor";
  return null;
}

const isFeature = (v: unknown): v is Feature =>
  !!v && typeof v === "object" && typeof (v as Feature).name === "string" && FEATURE_KEYS[(v as Feature).name] !== undefined;

function FeatureSwitches({ tick, onChanged }: { tick: number; onChanged: () => void }) {
  const [features, setFeatures] = useState<Feature[] | null>(null);
  const [installed, setInstalled] = useState<Readonly<Record<string, boolean>>>({});
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let live = true;
    featureSwitches<unknown>()
      .then((answer) => live && setFeatures(Array.isArray(answer) ? answer.filter(isFeature) : null))
      .catch(() => live && setFeatures(null));
    for (const group of GROUPS)
      modelStatus<unknown>(group)
        .then((answer) => {
          const state = answer && typeof answer === "object" ? (answer as { state?: unknown }).state : undefined;
          if (live && typeof state === "string") setInstalled((now) => ({ ...now, [group]: state === "installed" }));
        })
        .catch(() => {});
    return () => {
      live = false;
    };
  }, [tick]);

  if (!features || features.length === 0) return null;

  const flip = async (name: string, on: boolean): Promise<void> => {
    setFailed(false);
    try {
      if ((await setFeatureSwitch<unknown>(name, on)) === true) {
        setFeatures((list) => list?.map((f) => (f.name === name ? { ...f, on } : f)) ?? null);
        onChanged();
      } else setFailed(true);
    } catch {
      setFailed(true);
    }
  };

  return (
    <div class="feature-switches">
      {features.map((feature) => {
        const key = FEATURE_KEYS[feature.name]!;
        const note = featureNote(feature, installed[MODEL_GROUPS[feature.name] ?? ""] ?? true);
        const hint = translate(`${key}.hint` as MessageKey) + (note ? ` ${translate(note)}` : "");
        return (
          <div key={feature.name} class="feature-row" data-feature={feature.name}>
            <SettingRow
              label={translate(key)}
              hint={hint}
              on={feature.on && !feature.needsGpu}
              disabled={feature.needsGpu === true}
              onChange={(on) => void flip(feature.name, on)}
            />
          </div>
        );
      })}
      <FailureLine text={failed ? translate("features.failed") : null} />
    </div>
  );
}

function RecordingsSwitch() {
  const [on, setOn] = useState<boolean | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    deleteAudioSetting<unknown>()
      .then((answer) => live && setOn(typeof answer === "boolean" ? answer : null))
      .catch(() => live && setOn(null));
    return () => {
      live = false;
    };
  }, []);
  if (on === null) return null;
  const flip = async (next: boolean): Promise<void> => {
    setFailed(false);
    try {
      if ((await setDeleteAudio<unknown>(next)) === true) setOn(next);
      else setFailed(true);
    } catch {
      setFailed(true);
    }
  };
  return (
    <>
      <SettingRow label={translate("speech.deleteAudio")} hint={translate("speech.deleteAudio.hint")} on={on} onChange={(n) => void flip(n)} />
      <FailureLine text={failed ? translate("speech.deleteAudio.failed") : null} />
    </>
  );
}

const TIPS: ReadonlyArray<[MessageKey, MessageKey]> = [
  ["tips.startsWith.example", "tips.startsWith"],
  ["tips.endsWith.example", "tips.endsWith"],
  ["tips.contains.example", "tips.contains"],
  ["tips.oneChar.example", "tips.oneChar"],
  ["tips.phrase.example", "tips.phrase"],
  ["tips.either.example", "tips.either"],
  ["tips.exclude.example", "tips.exclude"],
];

/** The search patterns as a static table. */
export function SearchTipsList() {
  return (
    <>
      <dl class="tips-list">
        {TIPS.map(([example, text]) => (
          <div key={example} class="tips-row">
            <dt class="mono" dir="ltr">
              {translate(example)}
            </dt>
            <dd>{translate(text)}</dd>
          </div>
        ))}
      </dl>
      <p class="setting-note">{translate("searching.matchCase")}</p>
    </>
  );
}

export function SearchTab({ tick, search, diskFull, onChanged }: { tick: number; search?: string; diskFull?: boolean; onChanged: () => void }) {
  return (
    <>
      <SettingsSection heading="models.title" body="models.body">
        <ModelDownload feature="all" search={search} diskFull={diskFull} onChanged={onChanged} />
        <FeatureSwitches tick={tick} onChanged={onChanged} />
      </SettingsSection>
      <SettingsSection id="section-chats" heading="chats.title" body="chats.body">
        <KeepChatsSwitch />
      </SettingsSection>
      <SettingsSection id="section-delete-audio" heading="speech.title" body="speech.body">
        <RecordingsSwitch />
      </SettingsSection>
      <SettingsSection heading="searching.title" body="searching.body">
        <SearchTipsList />
      </SettingsSection>
    </>
  );
}

interface ExcludedApp {
  bundleId: string;
  name: string;
}

const isApp = (v: unknown): v is ExcludedApp =>
  !!v && typeof v === "object" && typeof (v as ExcludedApp).bundleId === "string" && typeof (v as ExcludedApp).name === "string";

const ADD_FAILURES: Readonly<Record<string, MessageKey>> = {
  duplicate: "excluded.duplicate",
  notAnApp: "excluded.notAnApp",
  failed: "excluded.failed",
  full: "excluded.full",
  badName: "excluded.badName",
};

function AppGlyph() {
  return (
    <svg class="app-glyph" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.3" aria-hidden="true" focusable="false">
      <rect x="2" y="2" width="12" height="12" rx="3" />
      <path d="M5.5 6h5M5.5 9h3" stroke-linecap="round" />
    </svg>
  );
}

function ExcludedApps() {
  const [apps, setApps] = useState<ExcludedApp[] | null>(null);
  const [failure, setFailure] = useState<MessageKey | null>(null);
  const live = useRef(true);
  const read = async (): Promise<void> => {
    let list: ExcludedApp[] = [];
    try {
      const answer = await excludedApps<unknown>();
      list = Array.isArray(answer) ? answer.filter(isApp) : [];
    } catch {
      list = [];
    }
    if (live.current) setApps(list);
  };
  useEffect(() => {
    live.current = true;
    void read();
    return () => {
      live.current = false;
    };
  }, []);

  const add = async (): Promise<void> => {
    setFailure(null);
    try {
      const answer = await addExcludedApp<unknown>();
      const state = answer && typeof answer === "object" ? (answer as { state?: unknown }).state : undefined;
      setFailure(typeof state === "string" ? ADD_FAILURES[state] ?? null : null);
      await read();
    } catch {
      setFailure("excluded.failed");
    }
  };
  const remove = async (app: ExcludedApp): Promise<void> => {
    setFailure(null);
    try {
      if ((await removeExcludedApp<unknown>(app.bundleId)) === false) setFailure("excluded.failed");
      await read();
    } catch {
      setFailure("excluded.failed");
    }
  };

  return (
    <div class="excluded-apps">
      {apps !== null &&
        (apps.length === 0 ? (
          <p class="excluded-empty">{translate("excluded.empty")}</p>
        ) : (
          <ul class="excluded-list" aria-label={translate("excluded.title")}>
            {apps.map((app) => (
              <li key={app.bundleId} class="excluded-item">
                <AppGlyph />
                <span class="excluded-name" dir="auto">
                  {app.name}
                </span>
                <Button
                  variant="ghost"
                  label={translate("excluded.remove")}
                  aria-label={translate("excluded.remove.named", { name: app.name })}
                  onClick={() => void remove(app)}
                />
              </li>
            ))}
          </ul>
        ))}
      <div class="setting-actions">
        <Button label={translate("excluded.add")} onClick={() => void add()} />
        <FailureLine text={failure ? translate(failure) : null} />
      </div>
    </div>
  );
}

type Permission = "allowed" | "notAllowed" | "notAsked";
const PERMISSION_WORDS: Readonly<Record<Permission, MessageKey>> = {
  allowed: "permissions.allowed",
  notAllowed: "permissions.notAllowed",
  notAsked: "permissions.notAsked",
};
const PERMISSION_ROWS: ReadonlyArray<{ pane: PrivacyPane; label: MessageKey; why: MessageKey }> = [
  { pane: "screenRecording", label: "permissions.screenRecording", why: "permissions.screenRecording.why" },
  { pane: "microphone", label: "permissions.microphone", why: "permissions.microphone.why" },
];

function Permissions() {
  const [answer, setAnswer] = useState<Partial<Record<PrivacyPane, string>> | null>(null);
  useEffect(() => {
    let live = true;
    const read = (): void => {
      permissions<unknown>()
        .then((a) => live && setAnswer(a && typeof a === "object" ? (a as Partial<Record<PrivacyPane, string>>) : null))
        .catch(() => live && setAnswer(null));
    };
    read();
    globalThis.addEventListener("focus", read);
    return () => {
      live = false;
      globalThis.removeEventListener("focus", read);
    };
  }, []);
  return (
    <ul class="permission-list">
      {PERMISSION_ROWS.map(({ pane, label, why }) => {
        const value = answer?.[pane];
        const known = value === "allowed" || value === "notAllowed" || value === "notAsked" ? value : null;
        return (
          <li key={pane} class="permission-row" data-pane={pane}>
            <span class="setting-text">
              <span class="setting-label">{translate(label)}</span>
              <span class="setting-hint">{translate(why)}</span>
            </span>
            <span class="permission-state">
              <span class={`permission-dot ${known ?? "unknown"}`} aria-hidden="true" />
              {known ? translate(PERMISSION_WORDS[known]) : "—"}
            </span>
            <Button label={translate("permissions.open")} onClick={() => void openPrivacySettings<unknown>(pane).catch(() => {})} />
          </li>
        );
      })}
    </ul>
  );
}

export interface PrivacyTabProps {
  tick: number;
  privacy: { on: boolean; set: (on: boolean) => void };
  onChanged: () => void;
}

export function PrivacyTab({ tick, privacy, onChanged }: PrivacyTabProps) {
  return (
    <>
      <SettingsSection heading="privacy.title" body="privacy.body">
        <SettingRow label={translate("privacy.label")} on={privacy.on} onChange={privacy.set} />
      </SettingsSection>
      <SettingsSection id="recovery" heading="recovery.title" body="recovery.body">
        <RecoverySection tick={tick} onChanged={onChanged} />
      </SettingsSection>
      <SettingsSection heading="excluded.title" body="excluded.body">
        <ExcludedApps />
      </SettingsSection>
      {/* Linux asks nothing of the user for these, so its section is the text alone. */}
      <SettingsSection heading="permissions.title" body="permissions.body">
        {platform() === "linux" ? null : <Permissions />}
      </SettingsSection>
      <SettingsSection id="crash-reports" heading="crash.title" body="crash.body">
        <CrashReportsSwitch />
      </SettingsSection>
      <SettingsSection heading="policy.title" body="policy.body">
        <div class="setting-actions">
          <Button label={translate("policy.open")} onClick={() => void openLink<unknown>("privacyPolicy").catch(() => {})} />
        </div>
      </SettingsSection>
    </>
  );
}
