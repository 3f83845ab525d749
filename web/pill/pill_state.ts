// What the pill shows for a state word, apart from the drawing.

export type Visual = 'ring' | 'wave' | 'dots' | 'check' | 'notice';

export interface PillView {
  active: boolean;
  visual: Visual;
  dot: 'grey' | 'red' | 'amber' | 'green';
  label: string;
  notice: string;
  showProfile: boolean;
  showStop: boolean;
  showCancel: boolean;
  showPaste: boolean;
  visualLabel: string;
}

export function pillView(state: string): PillView {
  const armed = state === 'armed';
  const recording = state === 'recording';
  const working = state === 'transcribing' || state === 'delivering';
  const copied = state === 'copied';
  const loading = state === 'loading';
  const notice = state === 'no-model' || state === 'model-downloading';
  const active = armed || recording || working || copied || loading || notice;
  const label = notice ? 'No model' : loading ? 'Loading model' : copied ? 'Copied' : working ? 'Transcribing' : armed ? 'Armed' : 'Recording';
  let visual: Visual = 'wave';
  let visualLabel = '';
  if (armed) [visual, visualLabel] = ['ring', 'Waiting for microphone audio'];
  else if (working) [visual, visualLabel] = ['dots', 'Transcribing'];
  else if (loading) [visual, visualLabel] = ['dots', 'Loading the model'];
  else if (copied) [visual, visualLabel] = ['check', 'Copied'];
  else if (notice) visual = 'notice';
  return {
    active,
    visual,
    visualLabel,
    dot: armed ? 'grey' : working || loading || notice ? 'amber' : copied ? 'green' : 'red',
    label,
    notice: state === 'model-downloading' ? 'The speech model is still downloading.' : 'No speech model yet. Pick one in kelo.',
    showProfile: !loading && !notice,
    showStop: armed || recording,
    showCancel: !copied && !loading && !notice,
    showPaste: copied,
  };
}
