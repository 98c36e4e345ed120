// The accessibility audit in English; the two languages are two files, so that
// they run beside each other.
import { describeAudit } from './support/audit';

describeAudit('en-US');
