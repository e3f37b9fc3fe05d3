// The backend's own web pages: its front page (which also answers the pin check's HEAD) and the
// actions page that the agent opens with its two cookies once the user is signed in.

import { escapeHtml, page, parseCookies, sendHtml } from './http.js';

export function registerPages(router, oauth) {
    router.add('GET', '/', ({ res }) => {
        sendHtml(res, 200, page('Local test backend', '<p>Nothing to see here; the agent uses <a href="/actions">the actions page</a>.</p>'));
    });

    router.add('GET', '/actions', ({ req, res, url }) => {
        const cookies = parseCookies(req.headers.cookie);
        const signedIn = oauth.accessTokenValid(cookies.JWT);
        const item = (label, id, value) => `<li>${label} <span id="${id}">${escapeHtml(value ?? '(none)')}</span></li>`;
        sendHtml(res, 200, page('Actions', `
<p id="signed-in">${signedIn ? 'Signed in' : 'Not signed in'}</p>
<ul>
${item('Computer app', 'computer-app', cookies.COMPUTER_APP)}
${item('Version', 'version', url.searchParams.get('version'))}
${item('Architecture', 'architecture', url.searchParams.get('architecture'))}
</ul>`));
    });
}
