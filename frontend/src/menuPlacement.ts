// Where a row's options menu opens. The menu hangs below its button inside
// the product list, the one part of Your Products that scrolls, and the list
// clips it; a menu that opened below the list's visible part would show
// nothing. So a menu that has no room below its button opens above it, and
// one that has room on neither side scrolls the list just far enough.

/** A vertical stretch of the window, in the same coordinates for all. */
export interface Span {
  top: number;
  bottom: number;
}

export interface MenuPlacement {
  /** The menu opens above its button instead of below it. */
  upward: boolean;
  /**
   * How far the list scrolls (down when positive) so that the whole menu
   * shows: whole pixels, rounded away from zero, since a list may scroll by
   * whole pixels only.
   */
  scrollBy: number;
}

/**
 * Places a menu of `height` that opens `offset` below the top of its
 * `anchor` (or, upward, ends `offset` above the anchor's bottom), within
 * `view`, the visible part of a list that is scrolled `scrollTop` from its
 * start.
 *
 * Below is the usual place and wins whenever it fits; above is next. When
 * neither fits, the side that needs the shorter scroll is taken. A menu
 * below can always be scrolled to, since it widens the list's scrolling
 * area; a menu above only as far as the list is scrolled from its start.
 */
export function placeMenu(view: Span, anchor: Span, offset: number, height: number, scrollTop: number): MenuPlacement {
  const below = { top: anchor.top + offset, bottom: anchor.top + offset + height };
  const above = { top: anchor.bottom - offset - height, bottom: anchor.bottom - offset };
  // How far the list must scroll for a span to show whole: positive moves
  // the content up, negative down.
  const shortfall = (span: Span) => {
    if (span.top < view.top) return Math.floor(span.top - view.top);
    if (span.bottom > view.bottom) return Math.ceil(span.bottom - view.bottom);
    return 0;
  };
  const belowBy = shortfall(below);
  if (belowBy === 0) return { upward: false, scrollBy: 0 };
  const aboveBy = shortfall(above);
  if (aboveBy === 0) return { upward: true, scrollBy: 0 };
  const aboveReachable = aboveBy > 0 || -aboveBy <= scrollTop;
  if (aboveReachable && Math.abs(aboveBy) < Math.abs(belowBy)) return { upward: true, scrollBy: aboveBy };
  return { upward: false, scrollBy: belowBy };
}
