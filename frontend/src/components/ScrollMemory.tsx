import { useLayoutEffect, useRef } from "react";
import { useLocation, useNavigationType } from "react-router-dom";
import { scrollPlan } from "../lib/scrollPlan";

// Pages fill in after their data arrives: a saved position or a named element
// may need a moment before it can be reached.
const SETTLE_MS = 3000;

// Keeps one scroll position per history entry and applies the plan of each
// navigation. Rendered once inside the router.
export function ScrollMemory() {
  const location = useLocation();
  const navigation = useNavigationType();
  const positions = useRef(new Map<string, number>());
  const previousPath = useRef<string | null>(null);

  useLayoutEffect(() => {
    window.history.scrollRestoration = "manual";
  }, []);

  // A layout effect, so the listener of the old entry is gone before the
  // browser clamps the position to the new, shorter page.
  useLayoutEffect(() => {
    const key = location.key;
    const save = () => positions.current.set(key, window.scrollY);
    window.addEventListener("scroll", save, { passive: true });
    return () => window.removeEventListener("scroll", save);
  }, [location.key]);

  useLayoutEffect(() => {
    const plan = scrollPlan(navigation, previousPath.current, location, positions.current.get(location.key));
    previousPath.current = location.pathname;
    if (plan.kind === "keep") return;
    if (plan.kind === "top") {
      window.scrollTo(0, 0);
      return;
    }
    return settle(() => {
      if (plan.kind === "element") {
        const target = document.getElementById(plan.id);
        target?.scrollIntoView({ block: "center" });
        return !!target;
      }
      window.scrollTo(0, plan.y);
      return Math.abs(window.scrollY - plan.y) < 2;
    });
  }, [location.key]); // eslint-disable-line react-hooks/exhaustive-deps

  return null;
}

// Tries `step` on every frame until it reports success, the time is up, or
// the user scrolls on their own; returns the cancel.
function settle(step: () => boolean): () => void {
  let stopped = false;
  let frame = 0;
  const until = performance.now() + SETTLE_MS;
  const stop = () => {
    stopped = true;
    cancelAnimationFrame(frame);
  };
  const userEvents = ["wheel", "touchstart", "keydown", "mousedown"];
  userEvents.forEach((e) => window.addEventListener(e, stop, { passive: true, once: true }));
  const tick = () => {
    if (stopped || step() || performance.now() > until) return;
    frame = requestAnimationFrame(tick);
  };
  tick();
  return () => {
    stop();
    userEvents.forEach((e) => window.removeEventListener(e, stop));
  };
}
