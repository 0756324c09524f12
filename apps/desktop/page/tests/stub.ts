// A stand-in for the native side: records every call and answers from a table, refusing commands
// the calling window may not use with the shell's refusal text.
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

export function setTimeZone(tz: string): void {
  process.env.TZ = tz;
}
