import type { ComponentType } from 'react';

/**
 * The update control, as the shell hands it to the window toolbar and to the
 * settings' Updates tab: neither feature imports the other's code for it.
 */
export type UpdateControl = ComponentType<{ placement: 'topbar' | 'settings'; autoCheckEnabled?: boolean }>;
