// Loaded after the first paint so the animation engine stays out of the first view's bytes.
export { domAnimation as default } from 'motion/react';
