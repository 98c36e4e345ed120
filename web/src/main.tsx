import { createRoot } from 'react-dom/client';
import { AppRoot } from './app/AppRoot';
import { getBridge } from './lib/bridge';
import './styles/app.css';

// The transport is chosen once, before anything can call the backend.
getBridge();

const root = document.getElementById('root');
if (root) createRoot(root).render(<AppRoot />);
