// args: --quiet
// A timer never fires before its delay has passed since the call that
// armed it, also when it is armed after a long stretch of script (the
// loop's clock was read before it) or at start-up. Only lower bounds are
// checked: the loop may always be later.
function busy(ms) {
  const end = performance.now() + ms;
  while (performance.now() < end) {}
}
const bounds = [];
function armed(label, delay, repeat) {
  const start = performance.now();
  const wall = Date.now();
  const id = (repeat ? setInterval : setTimeout)(() => {
    if (repeat) clearInterval(id);
    bounds.push([label, performance.now() - start >= delay, Date.now() - wall >= delay]);
    if (bounds.length === 5) print(bounds.sort());
  }, delay);
}
armed('at start-up', 100);
busy(120);
armed('after a busy stretch', 50);
armed('interval after a busy stretch', 30, true);
setTimeout(() => {
  busy(60);
  armed('from a timer after a busy stretch', 40);
  armed('short, after a busy stretch', 2);
}, 1);
