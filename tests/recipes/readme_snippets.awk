# The code of the README's snippets: the indented block after each
# "<!-- snippet: NAME -->", without its indent, one after the other into the
# file named by out, each with a #line that points into the README.
/^<!-- snippet: / { on = 1; started = 0; next }
on && /^    / {
  if (!started)
    printf "#line %d \"%s\"\n", FNR, FILENAME > out
  started = 1
  print substr($0, 5) > out
  next
}
on && /^$/ { if (started) print "" > out; next }
{ on = 0 }
