// The way this copy is distributed, asked once before the main window's page is mounted; update
// features exist only for a directly distributed copy.
import { buildChannel } from "./generated/commands";

let channel: string | null = null;

/** The channel word, or null before the answer and when the call failed. */
export const loadedBuildChannel = (): string | null => channel;

export const isDirectBuild = (): boolean => channel === "direct";

export async function loadBuildChannel(): Promise<void> {
  try {
    const value = await buildChannel<unknown>();
    channel = typeof value === "string" ? value : null;
  } catch {
    channel = null;
  }
}
