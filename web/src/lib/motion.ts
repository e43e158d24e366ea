import { useReducedMotion } from "motion/react";

/**
 * A movement distance in pixels, or 0 for a visitor who asked for reduced motion.
 *
 * MotionConfig reducedMotion="user" already makes such movements instant, but the jump is applied
 * from script while fades run on the browser's own timeline, so on a busy page an element can be
 * seen for a frame at its starting offset. Starting it in place avoids that.
 */
export function useMotionDistance(px: number): number {
  return useReducedMotion() ? 0 : px;
}
