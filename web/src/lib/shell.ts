// Operations on the page's own window. The shell checks the label against the
// calling window, so every call names "main".
import { getBridge } from './bridge';

const label = 'main';

export const RESET_WIDTH = 960;
export const RESET_HEIGHT = 680;

export const currentWindow = {
  startDragging: () => getBridge().invoke<null>('plugin:window|start_dragging', { label }),
  leaveFullscreen: () => getBridge().invoke<null>('plugin:window|set_fullscreen', { label, value: false }),
  isMaximized: () => getBridge().invoke<boolean>('plugin:window|is_maximized', { label }),
  unmaximize: () => getBridge().invoke<null>('plugin:window|unmaximize', { label }),
  setResetSize: () => getBridge().invoke<null>('plugin:window|set_size', { label, width: RESET_WIDTH, height: RESET_HEIGHT }),
  center: () => getBridge().invoke<null>('plugin:window|center', { label }),
};

/** Leaves full screen, unmaximizes, sets 960 x 680 and centres, each step after the previous one. */
export async function resetWindowLayout(): Promise<void> {
  await currentWindow.leaveFullscreen();
  if (await currentWindow.isMaximized()) await currentWindow.unmaximize();
  await currentWindow.setResetSize();
  await currentWindow.center();
}
