# fuzz.tcl -- Random and malformed calls of every tuple and relation
# subcommand, and of the relvar subcommands on a small fixture.
#
#   tclsh tests/fuzz/fuzz.tcl ?seed? ?count? ?logFile?
#
# Finds the package through auto_path (TCLLIBPATH=build). Each call is
# written to logFile (default fuzz.log) and flushed before it runs, so the
# last line names the call when the process dies. After each call the
# argument strings are compared with copies taken before it (a command
# must never change its arguments), an error must carry an errorCode, and
# a relvar call may leave open only the transaction that a successful
# "transaction begin" (abbreviations included) opens.
# Prints a line per finding and "done N calls, M findings"; exits 1 when
# there was a finding. Deterministic for a given seed; not run by ctest.
# Under the sanitizers: LD_PRELOAD=$(g++ -print-file-name=libasan.so)
# ASAN_OPTIONS=detect_leaks=1 TCLLIBPATH=build-asan tclsh tests/fuzz/fuzz.tcl

package require kel
namespace import ::kel::tuple ::kel::relation ::kel::relvar

lassign [concat $argv {1 3000 fuzz.log}] seed count logFile
if {[llength $argv] > 1} {set count [lindex $argv 1]}
if {[llength $argv] > 2} {set logFile [lindex $argv 2]}
expr {srand($seed)}
set log [open $logFile w]

proc pick {list} {
    lindex $list [expr {int(rand() * [llength $list])}]
}

# Words a call may receive: malformed lists and headings, odd numbers,
# values with braces, backslashes and NULs, and some well-formed tuples,
# relations, headings, attribute names and scripts.
set words [list {} \{ \} \\ # a {a} {a b c} {a int b} {{a int}} {a foo} \
    {a int a int} "a\x00b int" "\x00" {a {Tuple {b}}} {a {Relation {b foo}}} \
    {a {Tuple {b int}}} {a {Relation {b int}}} {{} int} -1 0 1 2147483648 \
    99999999999999999999 -using -within -ascending -descending \
    {a int} {a int b string} {a b} {b a} {a a} b c g \
    {{a int} {}} {{a int} {{a 1}}} {{a int} {{a x}}} {{a int} {a 1}} \
    {{} {{}}} {{} {}} {{a int b string} {{a 1 b x} {a 2 b y}}} \
    {{a int b string} {a 1 b x}} {{b string} {{b x} {b z}}} \
    {{a {Tuple {b int}}} {{a {b 1}}}} {{a {Relation {b int}}} {{a {{b 1}}}}} \
    {{a int c int} {{a 1 c 3} {a 2 c 4}}} {a 1} {a 1 b x} {a 1 b \{} \
    {1} {0} {$a > 1} {[llength $t]} {set t} {break} {continue} \
    {error boom} {return -code 5} {tuple update $t b q} \
    {relation cardinality $s} {expr 1} int string {Tuple {b int}} \
    begin end rollback e r beg add remove info suspend variable transaction]

# Well-formed values and names, drawn half of the time so that calls get
# past the argument checks into the operators.
set good [list {{a int b string} {{a 1 b x} {a 2 b y}}} \
    {{a int b string} {{a 2 b y} {a 3 b z}}} {{a int b string} {}} \
    {{a int c int} {{a 1 c 3} {a 2 c 4}}} {{a int b string} {a 1 b x}} \
    {{a int} {{a 1} {a 2}}} {{a int b int} {{a 1 b 2} {a 2 b 3}}} \
    {{a int g {Relation {b string}}} {{a 1 g {{b x}}}}} \
    {{a int w {Tuple {b string}}} {{a 1 w {b x}}}} \
    a b c g w {a b} {b a} {a 1 b x} {a 9 b q} 1 {[tuple extract $t a] > 1} \
    {tuple update $t b q} {relation cardinality $s} {a c} t s n int string]

# The subcommands of a kel command as the library lists them: the words that
# its lookup error names for a subcommand that does not exist.
proc subcommandsOf {cmd} {
    catch {$cmd \x01} message
    if {![regexp {^bad subcommand "[^"]*": must be (.*)$} $message -> words]} {
        error "cannot read the subcommands of $cmd: $message"
    }
    regsub -all {,? or |, } $words { } words
    return $words
}

# Every subcommand, but for the relvar ones that make or drop relvars and
# constraints or run a script of their own (the fixture stays as it is).
set commands(tuple) [subcommandsOf tuple]
set commands(relation) [subcommandsOf relation]
set commands(relvar) {}
foreach sub [subcommandsOf relvar] {
    if {$sub ni {association correlation create eval partition procedural unset}} {
        lappend commands(relvar) $sub
    }
}

# The relvar fixture, made again before every relvar call.
proc fixture {} {
    foreach c [relvar constraint names] {relvar constraint delete $c}
    foreach r [relvar names] {relvar unset $r}
    relvar create R {a int b string} a
    relvar insert R {a 1 b x} {a 2 b y}
}

# 1 when relvar $sub with args completed with code and opened a transaction
# it leaves open by design: "transaction begin", the words abbreviated as the
# command accepts them; else 0.
proc opensTransaction {sub arguments code} {
    if {$code != 0 || [llength $arguments] != 1} {return 0}
    if {[catch {tcl::prefix match {begin end rollback} [lindex $arguments 0]} option]} {return 0}
    expr {[tcl::prefix match $::commands(relvar) $sub] eq "transaction" && $option eq "begin"}
}

set findings 0
proc finding {text} {
    puts $text
    incr ::findings
}

for {set i 0} {$i < $count} {incr i} {
    set cmd [pick {tuple relation relation relvar}]
    set sub [pick $commands($cmd)]
    set args {}
    if {$cmd eq "relvar" && rand() < 0.8} {lappend args R}
    set n [expr {int(rand() * 6)}]
    for {set k 0} {$k < $n} {incr k} {
        lappend args [pick [expr {rand() < 0.5 ? $::good : $::words}]]
    }
    if {$cmd eq "relvar"} fixture
    set call [list $cmd $sub {*}$args]
    puts $log $call
    flush $log
    set copies {}
    foreach a $args {
        lappend copies [string range $a 0 end]
    }
    set code [catch {{*}$call} result opts]
    incr ::codes($code)
    foreach a $args c $copies {
        if {$a ne $c} {
            finding "changed argument: $call"
        }
    }
    if {$code == 1 && [dict get $opts -errorcode] eq ""} {
        finding "error without errorCode: $call => $result"
    }
    if {$cmd eq "relvar"} {
        # No transaction may be left open, but the one a successful
        # "transaction begin" opened (under any abbreviation of its words).
        set open 0
        while {$open < 20 && [relvar transaction rollback] ne "end transaction with no beginning"} {
            incr open
        }
        if {$open != [opensTransaction $sub $args $code]} {
            finding "transaction left open: $call"
        }
    }
}
close $log
puts "done $count calls ([lsort -stride 2 [array get ::codes]] by completion code), $findings findings"
exit [expr {$findings > 0}]
