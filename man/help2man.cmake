# One manual page from a program's --help.
#   cmake -DHELP2MAN=... -DPROGRAM=... -DNAME="what it does" -DVERSION=1.0.0
#         -DSECTIONS=x.h2m -DOUTPUT=x.1 -P help2man.cmake
execute_process(
  COMMAND ${HELP2MAN} --no-info --section 1 --name ${NAME} --version-string ${VERSION}
          --include ${SECTIONS} --output ${OUTPUT}.tmp ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (${rc})")
endif()
file(READ ${OUTPUT}.tmp page)
# Figures that --help takes from the machine it runs on ("here 60") are
# left out: the page is read on other machines.
string(REGEX REPLACE "[,;] here [0-9]+" "" page "${page}")
# A heading that follows a paragraph's last line without a blank line
# between them is a heading all the same.
string(REGEX REPLACE "\n([A-Z][a-z ]+:)\n\\.(TP|HP|IP)\n" "\n.SS \"\\1\"\n.\\2\n" page "${page}")
# An option so long that a single space parts it from its text, as
# "--max-utterance-ms N split utterances...": the text goes under it.
string(REGEX REPLACE "\n\\.(TP|HP)\n(\\\\fB[^ \n]+\\\\fR [A-Z0-9|]+) ([a-z][^\n]*)\n"
       "\n.TP\n\\2\n\\3\n" page "${page}")
# The usage lines go to SYNOPSIS: a "usage:" in lower case, which help2man
# leaves in the text, and the further forms of a usage of several lines.
get_filename_component(program_name ${PROGRAM} NAME)
string(REPLACE "-" "\\\\-" program_rx "${program_name}")
if(NOT page MATCHES "\n\\.SH SYNOPSIS\n")
  string(REGEX REPLACE "\n\\.SH DESCRIPTION\nusage: ${program_rx} ([^\n]*)\n"
         "\n.SH SYNOPSIS\n.B ${program_name}\n\\1\n.SH DESCRIPTION\n" page "${page}")
endif()
string(REGEX MATCH "\n\\.SH DESCRIPTION\n\\.IP\n(${program_rx} [^\n]*\n)+\\.PP\n" forms "${page}")
if(forms)
  string(REGEX REPLACE "^\n\\.SH DESCRIPTION\n\\.IP\n" "" lines "${forms}")
  string(REGEX REPLACE "\\.PP\n$" "" lines "${lines}")
  string(REGEX REPLACE "${program_rx} ([^\n]*)\n" ".br\n.B ${program_name}\n\\1\n" lines "${lines}")
  string(REPLACE "${forms}" "\n${lines}.SH DESCRIPTION\n" page "${page}")
endif()
# The option lists, which --help heads by what they set ("Input:"), are
# the page's OPTIONS, their headings without the colon; an "Exit status:"
# list is the page's EXIT STATUS.
string(FIND "${page}" "\n.SH DESCRIPTION\n" description)
if(NOT page MATCHES "\n\\.SH OPTIONS\n" AND description GREATER -1)
  string(SUBSTRING "${page}" ${description} -1 rest)
  string(FIND "${rest}" "\n.SS " heading)
  if(heading GREATER -1)
    math(EXPR at "${description} + ${heading}")
    string(SUBSTRING "${page}" 0 ${at} before)
    string(SUBSTRING "${page}" ${at} -1 after)
    set(page "${before}\n.SH OPTIONS${after}")
  endif()
endif()
# A command line of the description, as "arecord ... | tarnovox-stream -",
# stays one line, as it is typed.
string(REGEX REPLACE "\n\\.IP\n([^\n]+ \\| [^\n]+)\n\\.PP\n"
       "\n.PP\n.RS 4\n.nf\n\\1\n.fi\n.RE\n.PP\n" page "${page}")
string(REPLACE "\n.SS \"Exit status:\"\n" "\n.SH \"EXIT STATUS\"\n" page "${page}")
string(REGEX REPLACE "\n\\.SS \"([^\"\n]+):\"\n" "\n.SS \"\\1\"\n" page "${page}")
file(WRITE ${OUTPUT} "${page}")
file(REMOVE ${OUTPUT}.tmp)
