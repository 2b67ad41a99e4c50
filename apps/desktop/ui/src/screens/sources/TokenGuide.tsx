// Where a Discord token comes from, for a bot and for a personal account. The two addresses are
// shown as text for the user to type; the page never loads or links them.

function BotGuide() {
  return (
    <details className="token-guide">
      <summary>Where do I get a bot token?</summary>
      <ol>
        <li>
          Open the <b>Discord Developer Portal</b> at <code>https://discord.com/developers/applications</code> and select <b>New Application</b>. The name is
          yours to choose.
        </li>
        <li>
          Open the <b>Bot</b> tab, then <b>Reset Token</b>, and copy the value. Discord shows it once — if you lose it, reset it again.
        </li>
        <li>
          Still on the <b>Bot</b> tab, scroll to <b>Privileged Gateway Intents</b> and turn on <b>Message Content Intent</b>, then save.{' '}
          <i>Without this every message arrives empty and nothing is ever parsed.</i>
        </li>
        <li>
          Open <b>OAuth2 → URL Generator</b>, tick the <code>bot</code> scope, then tick <b>View Channels</b> and <b>Read Message History</b>.
          Open the generated link and add the bot to the server.
        </li>
        <li>Paste the token below.</li>
      </ol>
      <p className="guide-note">
        A bot only sees servers it has been added to, which means servers you own or where an admin will add it for you. It cannot read a
        signal server you have merely joined.
      </p>
    </details>
  );
}

function UserGuide() {
  return (
    <details className="token-guide">
      <summary>Where do I get my account token?</summary>
      <ol>
        <li>
          Open <code>https://discord.com/app</code> in a normal browser and sign in. The desktop app will not work for this.
        </li>
        <li>
          Press <kbd>F12</kbd> to open developer tools and select the <b>Network</b> tab.
        </li>
        <li>
          Click any channel so that requests appear, then type <code>/api/</code> in the filter box.
        </li>
        <li>
          Select any request in the list, find <b>Request Headers</b>, and copy the full value of the <code>authorization</code> header.
        </li>
        <li>Paste it below.</li>
      </ol>
      <p className="guide-note guide-danger">
        <b>This token is your entire account.</b> It signs in without your password and without your two-factor code. Never paste it into
        any other site, app, browser extension or bot, and never share a screenshot of it — anyone who has it has your account.
      </p>
      <p className="guide-note">
        Changing your password or using <b>Sign out of all devices</b> invalidates it, and you will need to repeat these steps. Discord also
        changes its client regularly, so the exact tab layout above may drift.
      </p>
      <p className="guide-note">
        <b>A safer option, when it applies.</b> If the signals you want are posted in an <i>Announcement</i> channel, you can <b>Follow</b>{' '}
        that channel into a server you own, then read it there with a bot token instead — no account token needed. Reply-based trade
        management does not survive the repost, so close and partial instructions that rely on a reply will not match.
      </p>
    </details>
  );
}

export function TokenGuide({ authMode }: { authMode: string | null }) {
  if (authMode === 'BOT') return <BotGuide />;
  if (authMode === 'USER') return <UserGuide />;
  return null;
}
