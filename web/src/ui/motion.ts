/** The one motion of views and panels: 0.26 s on cubic-bezier(0.2, 0.8, 0.2, 1). */
export const standardTransition = {
  duration: 0.26,
  ease: [0.2, 0.8, 0.2, 1] as [number, number, number, number],
};
