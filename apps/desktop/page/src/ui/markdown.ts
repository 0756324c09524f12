// Markdown read as plain text, for a document's beginning, an answer and a Markdown file's snippet.
// Only marks that really pair around words go: code spans keep what is inside them (`__init__`,
// `2**10`), and a lone or intraword mark (2*3*4, snake_case) is part of the text.

export interface StripOptions {
  /** Keeps list markers at line starts (an answer's lists stay lists). */
  keepLists?: boolean;
  /** A snippet cut by "…" may begin a line right after it. */
  cutMarks?: boolean;
}

const ESCAPED = /\\([\\`*_{}[\]()#+\-.!|<>~])/g;
// A link's address may hold one level of parentheses, as a wiki's "Fennec_(fox)" does.
const LINK = /!?\[([^\]\n]*)\]\((?:[^()\n]|\([^()\n]*\))*\)/g;
// A pair of marks: the opener's whole run of marks not after a letter, digit or backslash and
// before a non-blank, the closer's whole run after a non-blank that is no backslash and not before
// a letter or digit. Judging the whole run keeps "x ** y ** z" from pairing its inner stars; a run
// longer than three pairs with nothing, so a rule of stars costs no search back through it.
function pairOf(mark: "*" | "_", width: 1 | 2): RegExp {
  const m = mark === "*" ? "\\*" : "_";
  const marks = m.repeat(width);
  return new RegExp(
    `(?<![\\p{L}\\p{N}\\\\*_])(${marks})(?=${m}{0,2}[^\\s${m}])(.+?)(?<=[^\\s\\\\${m}]${m}{0,2})${marks}(?![\\p{L}\\p{N}*_])`,
    "gu",
  );
}
const STRONG = [pairOf("*", 2), pairOf("_", 2)];
const EMPHASIS = [pairOf("*", 1), pairOf("_", 1)];

/** A character in the private-use area that the text does not hold, to stand for code spans. */
function freeSentinel(text: string): string {
  for (let c = 0xf0000; ; c++) {
    const s = String.fromCodePoint(c);
    if (!text.includes(s)) return s;
  }
}

/**
 * Replaces every code span with a numbered stand-in, so that nothing below touches what it holds.
 * A backtick run opens a span closed by the next run of the same length; without one it is text.
 */
function protectCode(text: string, sentinel: string): { text: string; spans: string[] } {
  const spans: string[] = [];
  let out = "";
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (c === "\\" && i + 1 < text.length) {
      out += text.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c !== "`") {
      out += c;
      i++;
      continue;
    }
    let n = 1;
    while (text[i + n] === "`") n++;
    let close = -1;
    for (let j = i + n; j < text.length; ) {
      if (text[j] !== "`") {
        j++;
        continue;
      }
      let m = 1;
      while (text[j + m] === "`") m++;
      if (m === n) {
        close = j;
        break;
      }
      j += m;
    }
    if (close < 0) {
      out += text.slice(i, i + n);
      i += n;
      continue;
    }
    // As in Markdown, one blank inside each end goes when both ends have one: `` `x` `` is `x`.
    const code = text.slice(i + n, close);
    spans.push(/^ .*[^ ].* $/s.test(code) ? code.slice(1, -1) : code);
    out += `${sentinel}${spans.length - 1}${sentinel}`;
    i = close + n;
  }
  return { text: out, spans };
}

/**
 * Headings, quotes (and list markers unless kept), links, paired marks and escapes taken out of
 * Markdown; runs of empty lines become one line break.
 */
export function stripMarkdown(text: string, options: StripOptions = {}): string {
  const sentinel = freeSentinel(text);
  const { text: guarded, spans } = protectCode(text, sentinel);
  const marker = options.keepLists ? "(?:#{1,6}|>)" : "(?:#{1,6}|>|[-*+]|\\d+\\.)";
  const lineStart = options.cutMarks ? "(^|[\\n\\r\\u2026])" : "(^|[\\n\\r])";
  let plain = guarded
    .replace(new RegExp(`${lineStart} {0,3}${marker}[ \\t]+`, "g"), "$1")
    .replace(LINK, "$1");
  for (const pairs of [STRONG, EMPHASIS]) {
    // Nested pairs (***both***, **a *b* c**) come apart one layer a pass.
    for (let before = ""; before !== plain; ) {
      before = plain;
      for (const pair of pairs) plain = plain.replace(pair, "$2");
    }
  }
  plain = plain.replace(ESCAPED, "$1").replace(/(\r?\n){2,}/g, "\n");
  return plain.replace(new RegExp(`${sentinel}(\\d+)${sentinel}`, "g"), (_, n: string) => spans[Number(n)]!);
}
