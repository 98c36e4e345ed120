// The shared controls on one test-only page, never shipped.
import { Plus } from 'lucide-react';
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '../../../src/ui/alertDialog';
import { Button } from '../../../src/ui/Button';
import { Checkbox } from '../../../src/ui/Checkbox';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '../../../src/ui/dialog';
import './gallery.css';

function Gallery() {
  const [clicks, setClicks] = useState(0);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [alertOpen, setAlertOpen] = useState(false);
  return (
    <div className="flex flex-col items-start gap-4 p-6">
      <div className="flex gap-2">
        <Button size="icon" data-testid="icon" aria-label="add">
          <Plus />
        </Button>
        <Button size="icon" className="h-10" data-testid="icon-tall" aria-label="add tall">
          <Plus />
        </Button>
        <Button disabled data-testid="disabled" onClick={() => setClicks((n) => n + 1)}>
          off
        </Button>
        <output data-testid="clicks">{clicks}</output>
      </div>
      <div className="flex gap-2">
        <Checkbox checked="indeterminate" data-testid="mixed" aria-label="mixed" />
        <Checkbox className="orlo-checkbox-switch" defaultChecked data-testid="switch" aria-label="switch" />
      </div>
      <div data-testid="tokens-light">light</div>
      <div data-theme="dark" data-testid="tokens-dark">
        dark
      </div>
      <Button data-testid="open-dialog" onClick={() => setDialogOpen(true)}>
        dialog
      </Button>
      <Button data-testid="open-alert" onClick={() => setAlertOpen(true)}>
        alert
      </Button>
      <Dialog open={dialogOpen} onOpenChange={setDialogOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Dialog</DialogTitle>
            <DialogDescription>Inside the dialog.</DialogDescription>
          </DialogHeader>
        </DialogContent>
      </Dialog>
      <AlertDialog open={alertOpen} onOpenChange={setAlertOpen}>
        <AlertDialogContent>
          <AlertDialogHeader>
            <AlertDialogTitle>Alert</AlertDialogTitle>
            <AlertDialogDescription>Inside the alert.</AlertDialogDescription>
          </AlertDialogHeader>
          <AlertDialogFooter>
            <AlertDialogCancel>cancel</AlertDialogCancel>
            <AlertDialogAction>confirm</AlertDialogAction>
          </AlertDialogFooter>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}

const root = document.getElementById('root');
if (root) createRoot(root).render(<Gallery />);
