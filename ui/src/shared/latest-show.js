// Alpine.js plugin: x-show ends on the latest value of its expression.
//
// Alpine applies a changed x-show on a later animation frame. A window that draws no
// frame for a while (a busy machine) then runs the waiting shows and hides together,
// and not always in the order they were asked for: a show asked before a later hide
// could land after it and leave the element showing while its expression is false.
// Each change now carries a number and only the newest one's show or hide runs.
// Elements with x-transition keep Alpine's own handling, which cancels what a newer
// transition overtakes.
export function latestShow() {
  const proto = window.Element.prototype;
  const toggle = proto._x_toggleAndCascadeWithTransitions;
  if (typeof toggle !== 'function' || toggle.keepsLatest) return;
  function toggleLatest(el, value, show, hide) {
    if (el._x_transition) return toggle.call(this, el, value, show, hide);
    const turn = (el._x_showTurn ?? 0) + 1;
    el._x_showTurn = turn;
    const ifLatest = (step) => () => {
      if (el._x_showTurn === turn) step();
    };
    return toggle.call(this, el, value, ifLatest(show), ifLatest(hide));
  }
  toggleLatest.keepsLatest = true;
  proto._x_toggleAndCascadeWithTransitions = toggleLatest;
}
