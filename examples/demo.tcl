# demo.tcl -- A short tour of kel.
#
#   make demo     (or: TCLLIBPATH=build tclsh examples/demo.tcl)
#
# Loads kel from the build directory when it is there, else an installed one.

set here [file dirname [file normalize [info script]]]
set buildDir [file join [file dirname $here] build]
if {[file exists [file join $buildDir pkgIndex.tcl]]} {
    set auto_path [linsert $auto_path 0 $buildDir]
}
puts "kel [package require kel]"
namespace import ::kel::*

# Prints a caption and the value of a script.
proc show {caption script} {
    puts "\n-- $caption"
    puts "   % [string trim $script]"
    set result [uplevel 1 $script]
    puts "   [join [split $result \n] "\n   "]"
    return $result
}

# ---- tuple ----

puts "\n== Tuples"
set dog [show "a tuple: a heading and one value per attribute (pairs in any order)" {
    tuple create {Name string Age int Owner string} {Owner Bob Name Fido Age 3}
}]
show "read one value, or several" {
    list [tuple extract $dog Name] [tuple extract $dog Age Owner]
}
show "values compare by type and attributes by name: 3 and 03 are one int" {
    tuple equal $dog {{Age int Owner string Name string} {Age 03 Name Fido Owner Bob}}
}
show "a new value with an attribute changed (the original is untouched)" {
    list [tuple update $dog Age 4] $dog
}
show "a refused value is reported with the value itself" {
    list [catch {tuple update $dog Age three} msg] $msg $::errorCode
}
show "project (attributes in the order named)" {
    tuple project $dog Owner Name
}
show "rename and extend" {
    list [tuple rename $dog Owner Keeper] [tuple extend $dog Weight double 12.5]
}
set wrapped [show "wrap attributes into a Tuple-valued attribute, in the order named" {
    tuple wrap $dog Who Owner Name
}]
show "and unwrap them again" {
    tuple unwrap $wrapped Who
}
show "a Relation-valued attribute is written as its body alone" {
    tuple create {Owner string Dogs {Relation {Name string}}} {Owner Bob Dogs {{Name Fido} {Name Rex}}}
}
show "assign attributes to variables (the result is how many were set)" {
    list [tuple assign $dog Name {Age years}] $Name $years
}

# ---- relation ----

# ---- relvar ----

puts "\ndone"
