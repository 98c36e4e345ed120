import { createRoot } from 'react-dom/client';
import { AppRoot } from './app/AppRoot';
import { getBridge } from './lib/bridge';
import { homeStore } from './stores/homeStore';
import { reclaimStore } from './stores/reclaimStore';
import { scanStore } from './stores/scanStore';
import './styles/app.css';

// The transport is chosen once, before anything can call the backend.
getBridge();
// Asked at once: every view that shows a path shows the home folder as "~".
void homeStore.getState().load();

// The bench build's handle on the page-wide stores (web/bench/); the shipped
// build compares two constants here and drops the block.
if (import.meta.env.MODE === 'bench') {
  (window as unknown as { __vantorStores?: object }).__vantorStores = { scanStore, reclaimStore };
}

const root = document.getElementById('root');
if (root) createRoot(root).render(<AppRoot />);
