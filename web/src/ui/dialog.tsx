// Modal dialog frames the views compose; each part merges its extra classes
// after its own and names itself with data-slot.
import * as DialogPrimitive from '@radix-ui/react-dialog';
import type { ComponentProps, ComponentPropsWithoutRef, HTMLAttributes } from 'react';
import { dialogOverlayClass, dialogPanelClass } from './guiClasses';
import { mergeClasses } from './mergeClasses';

export const Dialog = DialogPrimitive.Root;

// A secondary-button press or a press with Control held outside the panel
// (a context-menu gesture) does not close the dialog.
function keepOpenOnContextPress(event: { detail: { originalEvent: PointerEvent }; preventDefault(): void }) {
  const original = event.detail.originalEvent;
  if (original.button === 2 || original.ctrlKey) event.preventDefault();
}

export function DialogOverlay({ className, ...props }: ComponentPropsWithoutRef<typeof DialogPrimitive.Overlay>) {
  return (
    <DialogPrimitive.Overlay
      data-slot="dialog-overlay"
      className={mergeClasses(
        dialogOverlayClass,
        'data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=closed]:animate-out data-[state=closed]:fade-out-0',
        className,
      )}
      {...props}
    />
  );
}

export function DialogContent({ className, children, onPointerDownOutside, ...props }: ComponentProps<typeof DialogPrimitive.Content>) {
  return (
    <DialogPrimitive.Portal>
      <DialogOverlay />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        className={mergeClasses(
          dialogPanelClass,
          'max-h-[min(86vh,760px)] w-[min(92vw,560px)] overflow-hidden data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95 data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:zoom-out-95',
          className,
        )}
        onPointerDownOutside={(event) => {
          keepOpenOnContextPress(event);
          onPointerDownOutside?.(event);
        }}
        {...props}
      >
        {children}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="dialog-header" className={mergeClasses('grid gap-2 text-left', className)} {...props} />;
}

export function DialogFooter({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return (
    <div
      data-slot="dialog-footer"
      className={mergeClasses('flex flex-col-reverse gap-2 sm:flex-row sm:justify-end', className)}
      {...props}
    />
  );
}

export function DialogTitle({ className, ...props }: ComponentPropsWithoutRef<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title
      data-slot="dialog-title"
      className={mergeClasses('text-base font-semibold leading-none', className)}
      {...props}
    />
  );
}

export function DialogDescription({ className, ...props }: ComponentPropsWithoutRef<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={mergeClasses('text-[13px] leading-5 text-muted-foreground', className)}
      {...props}
    />
  );
}
