import { AnimatePresence, LazyMotion } from 'motion/react';
import * as m from 'motion/react-m';
import { Suspense, lazy, type ComponentProps } from 'react';
import { IdlePage } from '../features/scan/IdlePage';
import { standardTransition } from '../ui/motion';
import { LoadingFallback } from './LoadingFallback';

const loadMotionFeatures = () => import('./motionFeatures').then((module) => module.default);

// Only the home view is part of the main module.
const ScanningPage = lazy(() => import('../features/scan/ScanningPage'));
const ResultsPage = lazy(() => import('../features/results/ResultsPage'));
const RestorePage = lazy(() => import('../features/restore/RestorePage'));

export type Stage = 'idle' | 'scanning' | 'results' | 'restore';

export interface StageProps {
  idleProps: ComponentProps<typeof IdlePage>;
  scanningProps: ComponentProps<typeof ScanningPage>;
  resultsProps: ComponentProps<typeof ResultsPage>;
  restoreProps: ComponentProps<typeof RestorePage>;
}

function View({ stage, props }: { stage: Stage; props: StageProps }) {
  switch (stage) {
    case 'idle':
      return <IdlePage {...props.idleProps} />;
    case 'scanning':
      return <ScanningPage {...props.scanningProps} />;
    case 'results':
      return <ResultsPage {...props.resultsProps} />;
    case 'restore':
      return <RestorePage {...props.restoreProps} />;
  }
}

/** One view at a time: the leaving one finishes its exit before the next one mounts. */
export function StageRenderer({ stage, ...props }: StageProps & { stage: Stage }) {
  return (
    <LazyMotion features={loadMotionFeatures} strict>
      <AnimatePresence mode="wait">
        <m.div
          key={stage}
          data-stage={stage}
          className="h-full min-h-0 w-full"
          initial={{ opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: -8 }}
          transition={standardTransition}
        >
          <Suspense fallback={<LoadingFallback />}>
            <View stage={stage} props={props} />
          </Suspense>
        </m.div>
      </AnimatePresence>
    </LazyMotion>
  );
}
