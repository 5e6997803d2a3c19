// The phases of a box's update, in the order they run: the records' per-phase times and the
// charts' columns follow it.
export const PHASES = ['search', 'digest', 'stream', 'flash'];
