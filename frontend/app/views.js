// The frame's side of the sections: each row's view is initialised at start, shown and hidden
// with its section, and reloaded after a sign-in.
import { sectionRow, sections } from '../features/sections.js';

export async function initViews(report) {
  for (const { id, view } of sections()) {
    try {
      await view.init?.();
    } catch (err) {
      report(id, err);
    }
  }
}

export function onSectionChange(section, previous) {
  sectionRow(previous)?.view.hide?.();
  sectionRow(section)?.view.show?.();
}

export async function reloadView(section) {
  await sectionRow(section)?.view.reload?.();
}
