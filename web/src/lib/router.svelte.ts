// Hash routes: #/room/<id>[?day=YYYY-MM-DD[&entry=N]], #/rooms/new, #/agents[/<name>],
// #/teams[/<name>], #/user, #/search?q=<text>, #/usage[/<room id>].

import { confirmDiscard } from './guard';

export type Route =
  | { view: 'home' }
  | { view: 'room'; id: string; day?: string; entry?: string }
  | { view: 'new-room' }
  | { view: 'agents'; name: string }
  | { view: 'teams'; name: string }
  | { view: 'user' }
  | { view: 'search'; q: string }
  | { view: 'usage'; room: string };

export function parseRoute(full: string): Route {
  const q = full.indexOf('?');
  const hash = q < 0 ? full : full.slice(0, q);
  const query = new URLSearchParams(q < 0 ? '' : full.slice(q + 1));
  const route = parsePath(hash);
  if (route.view === 'room') {
    const day = query.get('day');
    const entry = query.get('entry');
    if (day && /^\d{4}-\d{2}-\d{2}$/.test(day)) route.day = day;
    if (route.day && entry) route.entry = entry;
  }
  if (route.view === 'search') route.q = query.get('q') ?? '';
  return route;
}

function parsePath(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/').map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  switch (parts[0]) {
    case 'rooms':
      if (parts[1] === undefined || parts[1] === '') return { view: 'home' };
      if (parts[1] === 'new' && parts.length === 2 && hash.endsWith('/new')) return { view: 'new-room' };
      return { view: 'room', id: parts.slice(1).join('/') };
    case 'room':
      return parts[1] ? { view: 'room', id: parts.slice(1).join('/') } : { view: 'home' };
    case 'agents':
      return { view: 'agents', name: parts.slice(1).join('/') };
    case 'teams':
      return { view: 'teams', name: parts.slice(1).join('/') };
    case 'user':
      return { view: 'user' };
    case 'search':
      return { view: 'search', q: '' };
    case 'usage':
      return { view: 'usage', room: parts.slice(1).join('/') };
    default:
      return { view: 'home' };
  }
}

export function href(route: Route): string {
  switch (route.view) {
    case 'home':
      return '#/';
    case 'room': {
      const query = new URLSearchParams();
      if (route.day) query.set('day', route.day);
      if (route.day && route.entry) query.set('entry', route.entry);
      const q = query.toString();
      return `#/room/${encodeURIComponent(route.id)}${q ? `?${q}` : ''}`;
    }
    case 'new-room':
      return '#/rooms/new';
    case 'agents':
      return route.name ? `#/agents/${encodeURIComponent(route.name)}` : '#/agents';
    case 'teams':
      return route.name ? `#/teams/${encodeURIComponent(route.name)}` : '#/teams';
    case 'user':
      return '#/user';
    case 'search':
      return `#/search?${new URLSearchParams({ q: route.q }).toString()}`;
    case 'usage':
      return route.room ? `#/usage/${encodeURIComponent(route.room)}` : '#/usage';
  }
}

export const router = $state({ route: parseRoute(location.hash) as Route, hash: location.hash });

/** Goes to a route after asking about unsaved edits; false when the person stays. */
export function navigate(route: Route): boolean {
  const target = href(route);
  if (target === location.hash) return true;
  if (!confirmDiscard()) return false;
  location.hash = target;
  return true;
}

window.addEventListener('hashchange', () => {
  if (location.hash === router.hash) return;
  if (!confirmDiscard()) {
    history.replaceState(null, '', router.hash || '#/');
    return;
  }
  router.hash = location.hash;
  router.route = parseRoute(location.hash);
});
