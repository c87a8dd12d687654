// Keyboard behaviour shared by every modal overlay (the settings form, the
// two uninstall confirmations and the product details sheet): focus moves
// into the overlay when it opens (to its first control, or to the one the
// overlay names: a confirmation of a destructive action starts on its least
// destructive control), Tab and Shift+Tab go round its controls
// without reaching the page behind it, Escape acts as its Cancel, and focus
// goes back to the control that opened it when it closes.

import { useEffect, useRef, type RefObject } from "react";

// Controls that take part in the cycle. A scrim has tabindex -1: it serves
// the pointer, and its keyboard equivalents are Escape and the overlay's own
// close or Cancel button.
const FOCUSABLE = [
  "button:not([disabled]):not([tabindex='-1'])",
  "input:not([disabled]):not([tabindex='-1'])",
  "select:not([disabled]):not([tabindex='-1'])",
  "textarea:not([disabled]):not([tabindex='-1'])",
  "a[href]:not([tabindex='-1'])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

// The overlays open at this moment, the newest last; only the newest answers
// the keyboard.
const openOverlays: Array<RefObject<HTMLElement>> = [];

function focusableIn(overlay: HTMLElement): HTMLElement[] {
  return [...overlay.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

/**
 * Makes the element behind the returned reference behave as a modal overlay
 * for as long as the component is mounted; `onCancel` runs on Escape.
 * Focus starts on `initialFocus` when given, else on the first control.
 */
export function useModalFocus<T extends HTMLElement>(
  onCancel: () => void,
  initialFocus?: RefObject<HTMLElement>,
): RefObject<T> {
  const overlay = useRef<T>(null);
  const cancel = useRef(onCancel);
  cancel.current = onCancel;

  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // The opener and the boxes around it, innermost first: a press that
    // closes the overlay can also take the opener away (an entry of a menu
    // that closes), and focus then goes to the nearest control that stayed.
    const openerPlaces: HTMLElement[] = [];
    for (let place = opener; place !== null && place !== document.body; place = place.parentElement) {
      openerPlaces.push(place);
    }
    openOverlays.push(overlay);
    const element = overlay.current;
    if (element !== null && !element.contains(document.activeElement)) {
      (initialFocus?.current ?? focusableIn(element)[0])?.focus();
    }

    const onKeyDown = (event: KeyboardEvent) => {
      const current = overlay.current;
      if (current === null || openOverlays[openOverlays.length - 1] !== overlay) return;
      if (event.key === "Escape") {
        event.preventDefault();
        cancel.current();
        return;
      }
      // With Shift held, WebKitGTK names the key "Unidentified" (the toolkit
      // calls it a left tab), so the physical key counts as well.
      if (event.key !== "Tab" && event.code !== "Tab") return;
      const controls = focusableIn(current);
      if (controls.length === 0) {
        event.preventDefault();
        return;
      }
      const first = controls[0];
      const last = controls[controls.length - 1];
      const active = document.activeElement;
      const inside = active instanceof HTMLElement && controls.includes(active);
      // The browser moves focus itself between two controls of the overlay;
      // at either end, or from anywhere outside, it goes round instead.
      if (event.shiftKey && (!inside || active === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);

    return () => {
      document.removeEventListener("keydown", onKeyDown);
      const index = openOverlays.lastIndexOf(overlay);
      if (index >= 0) openOverlays.splice(index, 1);
      const place = openerPlaces.find((candidate) => candidate.isConnected);
      if (place === opener) place.focus();
      else if (place !== undefined) focusableIn(place)[0]?.focus();
    };
  }, []);

  return overlay;
}
