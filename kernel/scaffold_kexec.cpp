// Stand-ins for the crash half's definitions until its branch is merged.
// (Merged into the crash branch, which defines them: nothing here.)
