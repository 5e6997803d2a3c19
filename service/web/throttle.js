// Refreshes that events ask for far more often than they are worth doing.

// Runs `task` at most once per `ms`, never two at a time; a request in between is kept and
// served when the running one ends.
export function throttled(task, ms) {
  let timer = null;
  let running = false;
  let again = false;
  const run = async () => {
    timer = null;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      await task();
    } finally {
      running = false;
      if (again) {
        again = false;
        schedule();
      }
    }
  };
  const schedule = () => {
    if (timer === null) {
      timer = setTimeout(run, ms);
    }
  };
  schedule.now = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    return run();
  };
  return schedule;
}
