// A stand-in for the native side: records every call and answers from a table, refusing commands
// the calling window may not use with the shell's refusal text.
import { act } from "preact/test-utils";
import { vi } from "vitest";
import { setTransport } from "../src/bridge";
import { COMMANDS, type CommandName } from "../src/generated/commands";

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function stubNative(answers: Partial<Record<CommandName, Answer>> = {}, label = "main"): Call[] {
  const calls: Call[] = [];
  setTransport(async (name, args) => {
    calls.push({ name, args });
    const entry = (COMMANDS as Record<string, { windows: readonly string[] }>)[name];
    if (!entry) throw new Error(`Command ${name} not found`);
    if (!entry.windows.includes(label)) throw new Error(`Command ${name} not allowed by ACL`);
    const answer = answers[name as CommandName];
    if (answer instanceof Error) throw answer;
    return typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : (answer ?? null);
  });
  return calls;
}

export const flush = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * Checks again, as the page's own timers and answers run, until the check passes: a test waits for
 * what it needs, never for a set time. The limit only names what never came, well inside the test's.
 * For real timers: under fake ones a test moves the clock by its own hand.
 */
export const until = <T>(check: () => T): Promise<T> =>
  vi.waitFor(
    async () => {
      await act(flush);
      return check();
    },
    { timeout: 120_000, interval: 10 },
  );

export function setTimeZone(tz: string): void {
  process.env.TZ = tz;
}
