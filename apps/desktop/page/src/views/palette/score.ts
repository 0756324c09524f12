// The command palette's word matching.
import { formatLocale } from "../../i18n/catalog";

/** Decomposed, without combining marks, lower-cased: "Café" and "cafe" fold alike. */
export function foldText(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLocaleLowerCase(formatLocale());
}

const TOKEN_SPLIT = /[\s\-\u2013\u2014/,.:;()\u2026]+/u;

const tokens = (text: string): string[] => foldText(text).split(TOKEN_SPLIT).filter((t) => t !== "");

/** 0 when a query word matches nowhere; more for matches at the start of title words. */
export function paletteScore(query: string, title: string, keywords?: string | null): number {
  const words = foldText(query)
    .split(/\s+/u)
    .filter((w) => w !== "");
  if (words.length === 0) return 1;
  const titleTokens = tokens(title);
  const keywordTokens = keywords ? tokens(keywords) : [];
  const folded = foldText(title);
  let score = 0;
  for (const word of words) {
    if (titleTokens.some((t) => t.startsWith(word))) score += 4;
    else if (keywordTokens.some((t) => t.startsWith(word))) score += 2;
    else if (folded.includes(word)) score += 1;
    else return 0;
  }
  if (folded.startsWith(words[0] ?? "")) score += 3;
  return score;
}
