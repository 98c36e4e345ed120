// The smallest React page, the yardstick for the page's first view.
import { createRoot } from 'react-dom/client';

const root = document.getElementById('root');
if (root) createRoot(root).render(<p data-testid="reference-text">Van Tor</p>);
