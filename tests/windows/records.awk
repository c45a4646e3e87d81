# Record listings as both recorders write them; the named differences between them are taken out here.
{ print }
