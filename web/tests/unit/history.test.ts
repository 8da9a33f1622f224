import { describe, expect, it } from 'vitest';
import { dayAfter, dayBefore, dayMarkdown, historyDays } from '../../src/lib/history';

describe('history days', () => {
  it('lists the days of the history files newest first and finds neighbours', () => {
    const days = historyDays(['2024-01-02.md', 'archive', '2023-12-31.md', '2024-01-10.md', 'notes.md', '2024-01-02.md.bak']);
    expect(days).toEqual(['2024-01-10', '2024-01-02', '2023-12-31']);
    expect(dayBefore(days, '2024-01-10')).toBe('2024-01-02');
    expect(dayBefore(days, '2024-01-05')).toBe('2024-01-02');
    expect(dayBefore(days, '2023-12-31')).toBeNull();
    expect(dayAfter(days, '2023-12-31')).toBe('2024-01-02');
    expect(dayAfter(days, '2024-01-10')).toBeNull();
  });

  it('writes a day back in the layout of its history file', () => {
    expect(
      dayMarkdown([
        { id: '1', agent: 'Ada', role: 'user', content: 'hi', time: '09:00:00' },
        { id: '2', agent: 'lead', role: 'master', content: '# Plan\n\nok' },
      ]),
    ).toBe('\n**[09:00:00] Ada** (user)\n\nhi\n\n**[--:--:--] lead** (master)\n\n# Plan\n\nok\n');
  });
});
