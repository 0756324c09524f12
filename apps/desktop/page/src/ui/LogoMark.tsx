// The application's mark, drawn in the page. Gradient ids are unique per drawing so that several
// marks on one page never share or override each other's gradients.
import { useId } from "preact/hooks";
import { MARK_LEFT_STROKE, MARK_RIGHT_STROKE } from "./mark";

type Framing = { view: [number, number, number]; tile: [number, number, number, number] | null; theme?: "light" | "dark" };

const TILED: Framing = { view: [100, 100, 824], tile: [100, 100, 824, 185] };
const LIGHT_PLAIN: Framing = { view: [176, 148, 672], tile: [176, 148, 672, 151], theme: "light" };
const DARK_PLAIN: Framing = { view: [236, 208, 552], tile: null, theme: "dark" };

function Drawing({ size, framing }: { size: number; framing: Framing }) {
  const id = useId();
  const left = `mark-l-${id}`;
  const right = `mark-r-${id}`;
  const tile = `mark-t-${id}`;
  const [x, y, side] = framing.view;
  return (
    <svg
      class={`logo-mark${framing.theme ? ` logo-${framing.theme}` : ""}`}
      width={size}
      height={size}
      viewBox={`${x} ${y} ${side} ${side}`}
      aria-hidden="true"
      focusable="false"
    >
      <defs>
        <linearGradient id={left} gradientUnits="userSpaceOnUse" x1="0" y1="222" x2="0" y2="754">
          <stop offset="0" stop-color="#4ADE80" />
          <stop offset="0.5" stop-color="#25D366" />
          <stop offset="1" stop-color="#1DA851" />
        </linearGradient>
        <linearGradient id={right} gradientUnits="userSpaceOnUse" x1="0" y1="222" x2="0" y2="754">
          <stop offset="0" stop-color="#C8F27A" />
          <stop offset="0.5" stop-color="#A8EC7E" />
          <stop offset="1" stop-color="#4ADE80" />
        </linearGradient>
        {framing.tile && (
          <linearGradient id={tile} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="#10221A" />
            <stop offset="0.55" stop-color="#08140F" />
            <stop offset="1" stop-color="#06100C" />
          </linearGradient>
        )}
      </defs>
      {framing.tile && (
        <rect
          x={framing.tile[0]}
          y={framing.tile[1]}
          width={framing.tile[2]}
          height={framing.tile[2]}
          rx={framing.tile[3]}
          fill={`url(#${tile})`}
        />
      )}
      <g fill="none" stroke-width="108" stroke-linecap="round" stroke-linejoin="round">
        <path d={MARK_LEFT_STROKE} stroke={`url(#${left})`} />
        <path d={MARK_RIGHT_STROKE} stroke={`url(#${right})`} />
      </g>
    </svg>
  );
}

export function LogoMark({ size = 20, tile = true }: { size?: number; tile?: boolean }) {
  if (tile) return <Drawing size={size} framing={TILED} />;
  return (
    <>
      <Drawing size={size} framing={LIGHT_PLAIN} />
      <Drawing size={size} framing={DARK_PLAIN} />
    </>
  );
}
