import { describe, expect, it } from "vitest";
import { placeMenu, type MenuPlacement } from "../src/menuPlacement";

// A row's menu button is 34 px high and its menu opens 39 px below the
// button's top: 116 px high with "Uninstall", 82 px without.
const OFFSET = 39;
const anchorAt = (top: number) => ({ top, bottom: top + 34 });
// The visible part of the product list at 1100 x 780 and at 780 x 580.
const wide = { top: 300, bottom: 723 };
const short = { top: 280, bottom: 540 };

describe("placeMenu", () => {
  const cases: Array<[string, { top: number; bottom: number }, number, number, number, MenuPlacement]> = [
    ["room below: the usual place", wide, 350, 116, 0, { upward: false, scrollBy: 0 }],
    ["a menu reaching to the list's very end still opens below", wide, 723 - 116 - OFFSET, 116, 0, { upward: false, scrollBy: 0 }],
    // The menu would span 723.5-839.5 below a list that ends at 723.
    ["the last visible row: above", wide, 684.5, 116, 0, { upward: true, scrollBy: 0 }],
    ["the last row of a list scrolled to its end: above", wide, 723 - 49 - 34, 116, 900, { upward: true, scrollBy: 0 }],
    ["a shorter menu fits below where a longer one does not", wide, 600, 82, 0, { upward: false, scrollBy: 0 }],
    ["the same place with the longer menu", wide, 600, 116, 0, { upward: true, scrollBy: 0 }],
    // Too short for either side: 13 px short below, 3 px above.
    ["room on neither side: the shorter scroll, upward", short, 398, 116, 133, { upward: true, scrollBy: -3 }],
    ["room on neither side at the list's start: below, scrolled", short, 398, 116, 0, { upward: false, scrollBy: 13 }],
    ["a button half scrolled away at the top: below, scrolled back", wide, 250, 116, 400, { upward: false, scrollBy: -11 }],
    // Layout puts rows at half pixels; the list scrolls by whole ones.
    ["half a pixel short below: a whole pixel", short, 390.5, 116, 0, { upward: false, scrollBy: 6 }],
    ["half a pixel short above: a whole pixel", short, 400.5, 116, 133, { upward: true, scrollBy: -1 }],
  ];

  it.each(cases)("%s", (_, view, anchorTop, height, scrollTop, expected) => {
    expect(placeMenu(view, anchorAt(anchorTop), OFFSET, height, scrollTop)).toEqual(expected);
  });
});
