// The two strokes of the application's monogram in the mark's 1024-unit drawing space.
export const MARK_LEFT_STROKE = "M330 700V400Q330 276 454 276H694";
export const MARK_RIGHT_STROKE = "M454 488H630Q694 488 694 552V700";
