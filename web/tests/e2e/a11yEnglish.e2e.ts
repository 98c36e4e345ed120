// The accessibility audit of the page in English, in both themes (one file per
// language, so that the two run beside each other).
import { describe, it } from 'vitest';
import { auditWalk } from './support/audit';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

describe('accessibility in English', () => {
  it.each(['light', 'dark'] as const)(
    'in the %s theme: every view, dialog face and settings tab passes the audit, and the focus follows each change of view',
    (theme) => auditWalk(suite, 'en-US', theme),
    300_000,
  );
});
